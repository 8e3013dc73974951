// Rendering is the per-event hot path: field map, event log line, CEF line, Slack JSON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/records.hpp"
#include "log/logger.hpp"
#include "log/record.hpp"
#include "render/cef.hpp"
#include "render/console_link.hpp"
#include "render/field_map.hpp"
#include "render/slack.hpp"

namespace kestrune {
namespace {

// Times the rendering steps one by one on the benchmark thread, with nothing sent or written. The
// benchmarks walk the same set of kEvents events, built once on first use and then only read, and
// each iteration is one full pass, so items per second means events per second. Some cases keep
// their buffers from event to event and others build everything anew, which shows what the
// allocations cost.
constexpr int kEvents = 10000;

// Makes a repeatable address from n, each pair taking two overlapping groups of four bits. With n
// = 5 the first pair is 5 and 5 >> 2 = 1, giving "51:00:00:00:00:00". The first digits of the
// pairs spell the low 24 bits, lowest first, so different n below 2^24 give different addresses.
// The largest shift is 22, within a 32-bit unsigned.
std::string hexMac(unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mac;
  for (int i = 0; i < 6; ++i) {
    if (i) mac += ':';
    mac += kHex[(n >> (i * 4)) & 15];
    mac += kHex[(n >> (i * 4 + 2)) & 15];
  }
  return mac;
}

// Events shaped like the console's: a mix of client, access point, Bluetooth and cell tower
// events, each with a sensor, realistic lengths and the odd character that needs escaping.
std::vector<Event> makeEvents() {
  std::vector<Event> events(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    Event& e = events[static_cast<std::size_t>(i)];
    const auto n = static_cast<unsigned>(i);
    e.Id = "6f1c2a9e-" + std::to_string(100000 + i);
    e.Detail = "Client " + hexMac(n) +
               " associated with an unauthorized access point | policy=" + std::to_string(i % 7);
    e.Identifier = "ROGUE_AP_ASSOCIATION";
    e.Severity = static_cast<std::int8_t>(1 + i % 10);
    e.Source = i % 2 ? "wifi" : "bluetooth";
    e.Summary = "Unauthorized association detected at site " + std::to_string(i % 40);
    // The minutes run from 10 to 59, always two digits and a valid time; BM_CEFLine reports an
    // error for a timestamp that does not parse.
    e.Timestamp = "2021-06-01T12:" + std::to_string(10 + i % 50) + ":05.123456+02:00";
    e.SensorId = "sensor-" + std::to_string(i % 64);
    e.SensorName = "Building 4, floor " + std::to_string(i % 9);
    switch (i % 4) {
      // Client events go on into the next case and carry access point fields as well: event 8 has
      // both sets, event 9 only the access point's. They are therefore the fullest of the four
      // kinds.
      case 0:
        e.ClientId = "client-" + std::to_string(i);
        e.ClientMAC = hexMac(n);
        e.ClientLabel = "laptop of user " + std::to_string(i % 300);
        e.ClientRiskLevel = i % 5;
        e.ClientGroup = i % 12;
        e.ClientGroupName = "Engineering";
        e.ClientTagVendor = "Apple, Inc.";
        e.ClientMarket = "enterprise";
        [[fallthrough]];
      case 1:
        e.APId = "ap-" + std::to_string(i % 500);
        e.BSSID = hexMac(n * 7);
        e.ESSID = "corp-guest";
        e.APLabel = "lobby";
        e.APTrustLevel = 2;
        e.APTrustLevelName = "Unknown";
        e.APTagVendor = "Ubiquiti";
        break;
      case 2:
        e.BTId = "bt-" + std::to_string(i);
        e.BTAddress = hexMac(n * 3);
        e.BTBLE = true;
        e.BTTagDevice = "headset";
        break;
      // Only a remainder of 3 gets here, since i is never negative.
      default:
        e.CellTowerId = "tower-" + std::to_string(i % 30);
        e.CellTowerCellId = std::to_string(20000 + i);
        e.CellTowerMCC = "310";
        e.CellTowerMNC = "260";
        e.CellTowerThreat = 3;
        e.CellTowerCarrier = "T-Mobile";
        e.CellTowerRAT = "LTE";
    }
  }
  return events;
}

const std::vector<Event>& events() {
  // Initialised by the first call and kept until the program ends. The const reference stops one
  // benchmark from changing the input of the next.
  static const std::vector<Event> all = makeEvents();
  return all;
}

void BM_BuildFieldReused(benchmark::State& state) {
  // Both live outside the loop, so storage they have grown can serve the following events;
  // BM_BuildFieldFresh is the counterpart without reuse.
  Fields fields;
  std::string link;
  for (auto _ : state) {
    for (const Event& e : events()) {
      link.clear();
      appendConsoleLink(link, e.Id);
      buildField(e, link, fields);
      benchmark::DoNotOptimize(fields);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_BuildFieldReused);

// A record owns its map, so the loop that logs builds a fresh one per event.
void BM_BuildFieldFresh(benchmark::State& state) {
  for (auto _ : state) {
    for (const Event& e : events()) {
      // The map is also destroyed within the loop, so the figure includes freeing it.
      Fields fields = buildField(e, consoleLink(e.Id));
      benchmark::DoNotOptimize(fields);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_BuildFieldFresh);

// Field map and the event log's line, as the event log writes it.
void eventLine(benchmark::State& state, bool json) {
  // No descriptor is needed, as the logger is used only for formatLine and no record is logged
  // through it.
  Logger logger(-1);
  if (json) {
    logger.setJsonFormat();
  } else {
    logger.setTextFormat(TextSettings::eventLog());
  }
  // One record serves all events: only its fields and message change, and the other members keep
  // their initial values.
  Record record;
  std::string link, line;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Event& e : events()) {
      link.clear();
      appendConsoleLink(link, e.Id);
      buildField(e, link, record.fields);
      record.message.assign(e.Summary);
      logger.formatLine(record, line);
      bytes += line.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Unlike the item count, bytes has been summed over all iterations already and must not be
  // multiplied by them.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_EventTextLine(benchmark::State& state) { eventLine(state, false); }
void BM_EventJsonLine(benchmark::State& state) { eventLine(state, true); }
BENCHMARK(BM_EventTextLine);
BENCHMARK(BM_EventJsonLine);

void BM_CEFLine(benchmark::State& state) {
  std::string line;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const Event& e : events()) {
      line.clear();
      // SkipWithError does not leave the inner loop: the rest of this pass still runs, and the
      // timed loop ends after it.
      if (!appendCEF(line, e)) state.SkipWithError("timestamp did not parse");
      bytes += line.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CEFLine);

void BM_CEFFormat(benchmark::State& state) {
  for (auto _ : state) {
    // Returns a new result for each event, where BM_CEFLine appends to a line it keeps.
    for (const Event& e : events()) benchmark::DoNotOptimize(CEFFormat(e));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CEFFormat);

void BM_SlackJson(benchmark::State& state) {
  for (auto _ : state) {
    for (const Event& e : events()) {
      // Covers the link, the field map, the message and its JSON, all built afresh, so compare it
      // with BM_BuildFieldFresh to see what the Slack part adds.
      benchmark::DoNotOptimize(
          slackJson(slackEventMessage(e, buildField(e, consoleLink(e.Id)), "", "")));
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_SlackJson);

}  // namespace
}  // namespace kestrune
