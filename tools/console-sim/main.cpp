// console-sim: a simulated Quillon customer API (see --help).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "options.hpp"
#include "server.hpp"
#include "timeline.hpp"

namespace {

using kestrune::sim::Options;

// Builds one answer of generateCount events without starting a server. The timeline begins at the
// fixed origin and not at the current time, so the same seed and rate can give the same file.
int generate(const Options& o) {
  kestrune::sim::Timeline timeline(o.seed, o.rate, o.origin * 1'000'000'000);
  const std::string answer = kestrune::sim::generateAnswer(timeline, o.generateCount);
  if (o.out.empty()) {
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
  out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  // Closing flushes the buffer, so a write that fails only now, such as on a full disk, still
  // shows in the check below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "console-sim: cannot write %s\n", o.out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = kestrune::sim::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "console-sim: %s\nRun console-sim --help for the flags.\n",
                 options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(kestrune::sim::kHelp, stdout);
    return 0;
  }
  // parseOptions takes any fault name, so names are checked here, before anything is generated or
  // served.
  for (const auto& f : options->faults) {
    if (!kestrune::sim::Faults::known(f.name)) {
      std::fprintf(stderr, "console-sim: --fault: unknown fault %s\n", f.name.c_str());
      return 2;
    }
  }
  // The default of -1 means the flag was not given; 0 is a real request for an answer without
  // events.
  if (options->generateCount >= 0) return generate(*options);

  std::optional<std::string> answer;
  if (!options->answerFile.empty()) {
    std::ifstream in(options->answerFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "console-sim: cannot read %s\n", options->answerFile.c_str());
      return 1;
    }
    answer = std::move(bytes).str();
  }

  kestrune::sim::SimServer server(*options, std::move(answer));
  auto port = server.bind();
  if (!port) {
    std::fprintf(stderr, "console-sim: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", options->host.c_str(), *port);
  // Output to a pipe is held in a buffer, so without the flush a program waiting for this line to
  // learn the port would not see it while run() is serving.
  std::fflush(stdout);
  server.run();
  return 0;
}
