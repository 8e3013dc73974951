// The built binary with the Kafka output against the kafka-mock tool (librdkafka's mock cluster of
// three brokers) and the simulated console: what the tool's consumer reads is the judge.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The event log's JSON lines of forwarded events (standard error).
std::vector<std::string> eventLines(const std::string& err) {
  std::vector<std::string> out;
  for (auto& l : lines(err))
    if (l.starts_with('{') && l.find("/events/view/") != std::string::npos) out.push_back(l);
  return out;
}

std::string idOf(const std::string& json_line) {
  const std::string marker = "\"id\":\"";
  const auto at = json_line.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return json_line.substr(start, json_line.find('"', start) - start);
}

struct Consumed {
  std::string partition, key, headers, value;
};

// The complete lines the tool has written so far: it may be in the middle of one.
std::vector<Consumed> consumed(const std::filesystem::path& file) {
  std::string text = readFile(file);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<Consumed> out;
  for (const auto& l : lines(text)) {
    Consumed c;
    std::istringstream in(l);
    std::getline(in, c.partition, '\t');
    std::getline(in, c.key, '\t');
    std::getline(in, c.headers, '\t');
    std::getline(in, c.value);
    out.push_back(c);
  }
  return out;
}

// kafka-mock with its faults; its bootstrap address once it listens.
struct MockCluster {
  explicit MockCluster(const TempDir& dir, std::vector<std::string> faults = {}) {
    out = dir.path() / "topic.txt";
    std::vector<std::string> args{"--out", out.string(), "--topic", "kestrune"};
    for (auto& f : faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    process = std::make_unique<Process>(KAFKA_MOCK_BIN, args);
    const bool up = process->waitFor(
        [](const std::string& o, const std::string&) { return o.find('\n') != std::string::npos; },
        10s);
    const std::string first = process->out().substr(0, process->out().find('\n'));
    if (up && first.starts_with("bootstrap ")) bootstrap = first.substr(10);
  }
  std::filesystem::path out;
  std::unique_ptr<Process> process;
  std::string bootstrap;
};

TEST(KafkaE2E, EveryEventArrivesOnceWithItsKeyAndLevelThroughBrokerFaults) {
  TempDir dir;
  // After the first message: produce requests failing, a leader moving, a broker away and back.
  MockCluster cluster(dir, {"300:errors:5", "600:leader:0:2", "900:down:3", "2000:up:3",
                            "2400:leader:1:1", "2800:errors:3"});
  ASSERT_FALSE(cluster.bootstrap.empty()) << cluster.process->out() << cluster.process->err();
  testing::SimProcess sim{{"--rate", "4", "--seed", "7", "--api-key", "e2e-key"}};
  dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                 "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n"
                                 "output_format: json\n"
                                 "kafka:\n  brokers: " +
                                 cluster.bootstrap +
                                 "\n  topic: kestrune\n  properties:\n    linger.ms: 5\n");
  Process child(KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
  ASSERT_TRUE(child.waitFor(
      [](const std::string&, const std::string& e) { return eventLines(e).size() >= 250; }, 30s))
      << child.out();
  // Events go on flowing through the whole fault schedule, and a little past its end.
  const auto faults_done = [&] {
    const std::string said = cluster.process->err();
    return said.find("errors applied") != said.rfind("errors applied");
  };
  ASSERT_TRUE(testing::waitUntil(faults_done, 20s)) << cluster.process->err();
  const std::size_t at_end = eventLines(child.err()).size();
  ASSERT_TRUE(child.waitFor(
      [&](const std::string&, const std::string& e) { return eventLines(e).size() >= at_end + 4; },
      10s));
  EXPECT_EQ(child.stop(), 128 + SIGTERM);  // the orderly stop flushes the producer
  EXPECT_NE(child.out().find("level=info msg=\"Configuring Kafka hook\""), std::string::npos)
      << child.out();

  const auto logged = eventLines(child.err());
  ASSERT_TRUE(
      testing::waitUntil([&] { return consumed(cluster.out).size() >= logged.size(); }, 30s))
      << consumed(cluster.out).size() << " of " << logged.size();
  std::map<std::string, int> times;
  std::set<std::string> values;
  for (const auto& m : consumed(cluster.out)) {
    ++times[m.key];
    values.insert(m.value);
    EXPECT_EQ(m.headers, "level=info") << m.value;
    EXPECT_EQ(m.key, idOf(m.value)) << m.value;
  }
  for (const auto& line : logged) {
    EXPECT_EQ(times[idOf(line)], 1) << idOf(line);
    // The value is the event log's JSON line itself, byte for byte.
    EXPECT_TRUE(values.contains(line)) << line;
  }
}

TEST(KafkaE2E, BadSettingsEndTheStartWithAClearLine) {
  struct Case {
    std::string kafka;
    std::string error;
  };
  const Case cases[] = {
      {"  brokers: 127.0.0.1:1\n", "kafka.topic is empty"},
      {"  brokers: 127.0.0.1:1\n  topic: t\n  properties:\n    linger.ms: soon\n",
       "kafka property linger.ms: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("kestrune.yaml", "api:\n  key: k\nkafka:\n" + c.kafka);
    const auto run = testing::runProcess(
        KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
    EXPECT_EQ(run.status, 1) << c.error;
    const auto announced = run.out.find("msg=\"Configuring Kafka hook\"");
    const auto fatal = run.out.find("level=fatal msg=\"" + c.error);
    EXPECT_NE(announced, std::string::npos) << run.out;
    EXPECT_NE(fatal, std::string::npos) << run.out;
    EXPECT_LT(announced, fatal);
  }
}

}  // namespace
}  // namespace kestrune
