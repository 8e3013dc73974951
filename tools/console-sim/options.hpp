#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestrune::sim {

// A fault switched on from the command line for the next count API requests.
struct FaultSwitch {
  std::string name;
  int count = 1;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string apiKey;  // empty: every key signs in
  std::int64_t accessTtl = 900;
  std::int64_t refreshTtl = 86400;
  double rate = 1.0;  // events per second on the virtual timeline
  std::uint64_t seed = 1;
  std::int64_t history = 3600;     // seconds of events before the simulator started
  std::int64_t maxEvents = 10000;  // per answer, cut at a whole second
  std::int64_t slowMs = 3000;
  std::int64_t clockOffset = 0;  // seconds the console's clock runs ahead of this host's
  std::int64_t late = 0;         // seconds after its time that every fifth event is recorded
  std::vector<FaultSwitch> faults;
  std::string answerFile;
  std::int64_t generateCount = -1;   // --generate-answer N
  std::int64_t origin = 1'767'225'600;  // where generated events begin: 2026-01-01, Unix seconds
  std::string out;
  std::string tlsCert;  // both set: HTTPS with this certificate and key
  std::string tlsKey;
  bool help = false;
};

// Parses the command line (without the program name).
Result<Options> parseOptions(const std::vector<std::string_view>& args);

extern const char* const kHelp;

}  // namespace kestrune::sim
