// kafka-mock: a mock Kafka cluster on loopback that writes what arrives on its topic to a file.
//
//   kafka-mock --out FILE [--topic NAME] [--brokers 3] [--partitions 3] [--fault MS:ACTION]...
//
// Prints "bootstrap <host:port,...>" on standard output once the brokers listen, then reads the
// topic into FILE, one line per message: partition, key ("-" for none), headers as name=value
// joined by commas, and the value, separated by tabs. Runs until SIGTERM or SIGINT.
//
// A fault fires MS milliseconds after the first message arrived: down:B and up:B take broker B
// away and back, leader:P:B moves partition P's leadership to broker B, errors:N fails the next
// N produce requests with a retriable error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mock_cluster.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

struct Fault {
  long at_ms = 0;
  std::string action;
  std::vector<int> args;
  bool done = false;
};

std::optional<Fault> parseFault(const std::string& text) {
  Fault fault;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  fault.at_ms = std::strtol(text.c_str(), nullptr, 10);
  std::string rest = text.substr(colon + 1);
  const auto next = rest.find(':');
  fault.action = rest.substr(0, next);
  while (next != std::string::npos && !rest.empty()) {
    rest = rest.substr(rest.find(':') + 1);
    fault.args.push_back(std::atoi(rest.c_str()));
    if (rest.find(':') == std::string::npos) break;
  }
  const std::size_t want = fault.action == "leader" ? 2 : 1;
  if (fault.args.size() != want) return std::nullopt;
  if (fault.action != "down" && fault.action != "up" && fault.action != "leader" &&
      fault.action != "errors") {
    return std::nullopt;
  }
  return fault;
}

void apply(kestrune::kafkamock::MockCluster& cluster, const Fault& f) {
  if (f.action == "down") cluster.setDown(f.args[0]);
  if (f.action == "up") cluster.setUp(f.args[0]);
  if (f.action == "leader") cluster.setLeader(f.args[0], f.args[1]);
  if (f.action == "errors") {
    cluster.failProduceRequests(static_cast<std::size_t>(f.args[0]),
                                RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  }
  std::fprintf(stderr, "kafka-mock: fault %s applied\n", f.action.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, topic = "kestrune";
  int brokers = 3, partitions = 3;
  std::vector<Fault> faults;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--out") {
      out_path = value;
    } else if (flag == "--topic") {
      topic = value;
    } else if (flag == "--brokers") {
      brokers = std::atoi(value.c_str());
    } else if (flag == "--partitions") {
      partitions = std::atoi(value.c_str());
    } else if (flag == "--fault") {
      auto fault = parseFault(value);
      if (!fault) {
        std::fprintf(stderr, "kafka-mock: bad fault %s\n", value.c_str());
        return 2;
      }
      faults.push_back(*fault);
    } else {
      std::fprintf(stderr, "kafka-mock: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (out_path.empty() || brokers < 1 || partitions < 1) {
    std::fprintf(stderr, "kafka-mock: --out FILE is required\n");
    return 2;
  }
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);

  auto cluster = kestrune::kafkamock::MockCluster::start(brokers, topic, partitions);
  if (!cluster) {
    std::fprintf(stderr, "kafka-mock: %s\n", cluster.error().message.c_str());
    return 1;
  }
  auto reader = kestrune::kafkamock::TopicReader::open((*cluster)->bootstraps(), topic, partitions);
  if (!reader) {
    std::fprintf(stderr, "kafka-mock: %s\n", reader.error().message.c_str());
    return 1;
  }
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "kafka-mock: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("bootstrap %s\n", (*cluster)->bootstraps().c_str());
  std::fflush(stdout);

  std::optional<std::chrono::steady_clock::time_point> first;
  while (!g_stop) {
    (*reader)->read(std::chrono::milliseconds(100), [&](const kestrune::kafkamock::Message& m) {
      if (!first) first = std::chrono::steady_clock::now();
      const std::string line = kestrune::kafkamock::messageLine(m) + '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    });
    std::fflush(out);
    if (!first) continue;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *first);
    for (auto& f : faults) {
      if (!f.done && since.count() >= f.at_ms) {
        apply(**cluster, f);
        f.done = true;
      }
    }
  }
  std::fclose(out);
  return 0;
}
