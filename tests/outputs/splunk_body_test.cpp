/*
 * Checks the exact JSON text that appendSplunkBody() adds for one record. The envelope members
 * come in a fixed order, followed by an event object that merges the record's fields with its
 * level, message and time, sorted by name. The comparisons are byte for byte, so a change of
 * order, escaping or number form fails here.
 */
#include "outputs/splunk_body.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

const SplunkEnvelope kEnvelope{"sensor-7", "tolvane", "_json", "history"};

// 2021-08-20T08:15:30.12Z, twelve seconds and 345678 ns after the process started.
Record recordAt(Level level, std::string message, Fields fields) {
  return Record{level,
                std::move(message),
                std::move(fields),
                TimeValue{1629447330, 120'000'000, ZoneKind::Utc, 0},
                12s + 345678ns,
                {}};
}

TEST(SplunkBody, EventMembersSortedWithTheirJsonKindsAndTheEnvelopeInOrder) {
  // Expected order is by byte, so "Zone" comes before the lower-case names.
  const Record record = recordAt(Level::Info, "Rogue AP <5GHz> & more",
                                 {{"severity", std::int64_t{7}},
                                  {"client_label", std::string()},
                                  {"bluetooth_ble", false},
                                  {"Zone", std::string("lab \"B\"")},
                                  {"rssi", std::int64_t{-71}},
                                  {"error", Error{"dial tcp: refused", {}}}});
  std::string body;
  // The envelope's time is this argument, one second later than the record's own time, so the two
  // cannot be mixed up.
  appendSplunkBody(body, record, 1629447331, kEnvelope);
  EXPECT_EQ(body, R"({"time":1629447331,"host":"sensor-7","source":"tolvane","sourcetype":"_json",)"
                  R"("index":"history","event":{"Zone":"lab \"B\"","bluetooth_ble":false,)"
                  R"("client_label":"","error":"dial tcp: refused","level":"info",)"
                  R"("message":"Rogue AP \u003c5GHz\u003e \u0026 more","rssi":-71,"severity":7,)"
                  R"("time":"2021-08-20 08:15:30.12 +0000 UTC m=+12.000345678"}})");
}

TEST(SplunkBody, FieldsNamedLikeTheFixedMembersTakeTheirPlace) {
  const Record record = recordAt(
      Level::Error, "from the record",
      {{"message", std::string("from a field")}, {"level", std::int64_t{3}}, {"time", true}});
  // Text already in the buffer must survive, since several events are appended to one body.
  std::string body = "kept|";
  appendSplunkBody(body, record, 0, SplunkEnvelope{});
  EXPECT_EQ(body, R"(kept|{"time":0,"host":"","source":"","sourcetype":"","index":"",)"
                  R"("event":{"level":3,"message":"from a field","time":true}})");
}

}  // namespace
}  // namespace kestrune
