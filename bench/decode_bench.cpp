// Decoding an event list answer of 10,000 events of all five object kinds, and the small
// envelopes: sign-in (and refresh) answers and error records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "api/json_decode.hpp"
#include "json/json_writer.hpp"

namespace kestrune {
namespace {

// Writes synthetic answers with JsonWriter, then times the decoders on them. Each value follows
// from the event's index alone, so every run decodes the same bytes. Bodies are made before the
// timed loops; the two event list benchmarks count events through decodeCounting, while the
// sign-in and error benchmarks share decodeEnvelopeLoop. A failed decode, or a wrong event count,
// stops the benchmark with an error instead of giving a time.
std::string uuid(unsigned n) {
  char buf[40];
  // The products wrap modulo 2^32, which unsigned arithmetic defines. For n = 1 the result is
  // 9e3779b1-0001-4001-a007-000000009e37: 36 characters and the terminator, within the buffer.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012x", n * 2654435761u, n & 0xFFFF,
                n % 4096, (n * 7) % 4096, n * 40503u);
  return buf;
}

// The low 24 bits of n fill the last three bytes, so addresses repeat only after 2^24 values: n =
// 1375 (0x55f) gives 3c:22:fb:00:05:5f.
std::string mac(unsigned n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", 0x3c, 0x22, 0xfb, (n >> 16) & 255,
                (n >> 8) & 255, n & 255);
  return buf;
}

// Writes into an object the caller has already opened and will close, as the other member writers
// do, so that their members can follow in the same event.
void commonMembers(JsonWriter& w, unsigned n, const char* source, const char* identifier,
                   const char* summary) {
  w.key("id").string(uuid(n));
  // The detail begins with the summary text, so a search of the answer for that text finds it here
  // first.
  w.key("detail").string(std::string(summary) +
                         ". The sensor observed this repeatedly during the last scan interval; "
                         "review the device's recent associations and the policy assigned to its "
                         "group before taking action.");
  w.key("identifier").string(identifier);
  w.key("severity").integer(1 + n % 10);
  w.key("source").string(source);
  w.key("summary").string(summary);
  char ts[40];
  // The index is read as seconds of a day, with n % 1000 as the milliseconds: n = 3725 gives
  // 01:02:05.725.
  std::snprintf(ts, sizeof ts, "2021-06-01T%02u:%02u:%02u.%03uZ", (n / 3600) % 24, (n / 60) % 60,
                n % 60, n % 1000);
  w.key("timestamp").string(ts);
  // Integer division gives 100 consecutive events the same sensor id: 0 to 99 share one, 100
  // starts the next.
  w.key("sensor_id").string(uuid(n / 100));
  w.key("sensor_name").string("Sensor Floor " + std::to_string(n % 12) + " East Wing");
}

void clientMembers(JsonWriter& w, unsigned n) {
  // The offsets 1 to 4 used for the object ids keep them different from the event's own id and
  // from each other inside one event.
  w.key("client_id").string(uuid(n + 1));
  w.key("client_mac").string(mac(n));
  w.key("client_label").string("Laptop of user " + std::to_string(n % 500));
  w.key("client_risk_level").integer(n % 4);
  w.key("client_group").integer(n % 7);
  w.key("client_group_name").string("Corporate Devices");
  w.key("client_tag_device").string("Laptop");
  w.key("client_tag_vendor").string("Apple, Inc.");
  w.key("client_tag_product").string("MacBook Pro");
  w.key("client_tag_location").string("Headquarters");
  w.key("client_market").string("Enterprise");
}

void apMembers(JsonWriter& w, unsigned n) {
  w.key("ap_id").string(uuid(n + 2));
  // The offset keeps this address apart from the client's mac(n) in events that carry both
  // objects.
  w.key("ap_bssid").string(mac(n + 77));
  w.key("ap_essid").string("Guest-WiFi-" + std::to_string(n % 30));
  w.key("ap_label").string("AP lobby " + std::to_string(n % 30));
  w.key("ap_trust_level").integer(n % 3);
  w.key("ap_trust_level_name").string("Unknown");
  w.key("ap_tag_device").string("Access Point");
  w.key("ap_tag_vendor").string("Cisco Systems");
  w.key("ap_tag_product").string("Aironet 2800");
  w.key("ap_tag_location").string("Lobby");
  w.key("ap_market").string("Enterprise");
}

void bluetoothMembers(JsonWriter& w, unsigned n) {
  w.key("bluetooth_id").string(uuid(n + 3));
  w.key("bluetooth_address").string(mac(n + 5));
  // Bluetooth events have n = 2, 7, 12 and so on, so the flag alternates between true and false.
  w.key("bluetooth_ble").boolean(n % 2 == 0);
  w.key("bluetooth_market").string("Consumer");
  w.key("bluetooth_tag_device").string("Headphones");
  w.key("bluetooth_tag_vendor").string("Sony");
  w.key("bluetooth_tag_product").string("WH-1000XM4");
  w.key("bluetooth_tag_location").string("Meeting room 4");
}

void cellMembers(JsonWriter& w, unsigned n) {
  w.key("celltower_id").string(uuid(n + 4));
  w.key("celltower_cellid").string(std::to_string(10000000 + n));
  w.key("celltower_mcc").string("310");
  w.key("celltower_mnc").string("260");
  w.key("celltower_threat_level").integer(n % 5);
  w.key("celltower_carrier").string("T-Mobile USA");
  w.key("celltower_rat").string("LTE");
}

// Opens the outer object, its data object and the events array, then writes one object per index.
// A count of 0 gives an empty array.
std::string eventListAnswer(unsigned count) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("status").string("success").key("data").beginObject();
  w.key("events").beginArray();
  for (unsigned n = 0; n < count; ++n) {
    w.beginObject();
    // The kinds take turns, so 10,000 events hold 2,000 of each case. Case 1 carries both a client
    // and an access point; the default case has the common members alone.
    switch (n % 5) {
      case 0:
        commonMembers(w, n, "WIFI", "ROGUE_AP", "Rogue access point detected near the office");
        apMembers(w, n);
        break;
      case 1:
        commonMembers(w, n, "WIFI", "CLIENT_MISASSOCIATION",
                      "Corporate client associated with an unauthorized network");
        clientMembers(w, n);
        apMembers(w, n);
        break;
      case 2:
        commonMembers(w, n, "BLUETOOTH", "BT_NEW_DEVICE", "New Bluetooth device in range");
        bluetoothMembers(w, n);
        break;
      case 3:
        commonMembers(w, n, "CELLULAR", "IMSI_CATCHER", "Suspicious cell tower broadcasting");
        cellMembers(w, n);
        break;
      default:
        commonMembers(w, n, "SENSOR", "SENSOR_OFFLINE", "Sensor stopped reporting");
        break;
    }
    w.endObject();
  }
  // Closed from the inside out: the array, data, then the outer object.
  w.endArray().endObject().endObject();
  return out;
}

// The answer checked whole, then each event read into one reused record and handed out.
unsigned decodeCounting(std::string_view body, bool& ok) {
  unsigned handed = 0;
  // Success and the number of events handed out are reported separately, since events might be
  // handed out before a decode fails. Callers check both.
  ok = decodeEventAnswer(body, [&](const Event& e) {
         benchmark::DoNotOptimize(e.Summary.data());
         ++handed;
         return true;
       }).has_value();
  return handed;
}

void BM_DecodeEventList(benchmark::State& state) {
  const unsigned count = static_cast<unsigned>(state.range(0));
  const std::string body = eventListAnswer(count);
  for (auto _ : state) {
    bool ok = false;
    // The call must stand left of the ||: it sets ok, which the right side then reads.
    if (decodeCounting(body, ok) != count || !ok) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  // The library multiplies this per-iteration count by the iterations before dividing by the time,
  // so count is passed as it is.
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeEventList)->Arg(10000)->Unit(benchmark::kMillisecond);

// Invalid UTF-8 inside a string: read as U+FFFD where it lies, no second parse.
void BM_DecodeEventListWithInvalidUtf8(benchmark::State& state) {
  const unsigned count = static_cast<unsigned>(state.range(0));
  std::string body = eventListAnswer(count);
  // The first match lies in the detail of event 4, the first of the default kind. With fewer than
  // 5 events there is none, and the benchmark is skipped.
  const std::size_t at = body.find("Sensor stopped");
  if (at == std::string::npos) {
    state.SkipWithError("no text to spoil");
    return;
  }
  // The byte 0xFF never occurs in valid UTF-8. Replacing one byte in place leaves the body's
  // length and JSON structure as they were.
  body[at] = '\xFF';
  for (auto _ : state) {
    bool ok = false;
    if (decodeCounting(body, ok) != count || !ok) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeEventListWithInvalidUtf8)->Arg(10000)->Unit(benchmark::kMillisecond);

// A sign-in answer as the API sends it: two bearer tokens of a few hundred bytes each.
std::string loginAnswer() {
  std::string out;
  JsonWriter w(out);
  // The long run of A is also what the invalid UTF-8 benchmark searches for to place its bad byte.
  const std::string access =
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(600, 'A') + "." + std::string(340, 'b');
  const std::string refresh =
      "eyJhbGciOiJIUzI1NiJ9." + std::string(180, 'C') + "." + std::string(40, 'd');
  w.beginObject().key("status").string("success").key("data").beginObject();
  w.key("access_token").string(access).key("refresh_token").string(refresh);
  w.key("expires_in").integer(3600).key("token_type").string("Bearer");
  w.endObject().endObject();
  return out;
}

// Takes any decoder whose result tests false on failure and points to a record with a Status,
// which lets sign-in and error answers share one loop. The body is only read, so each iteration
// decodes the same input.
template <class Decode>
void decodeEnvelopeLoop(benchmark::State& state, const std::string& body, Decode decode) {
  for (auto _ : state) {
    auto r = decode(body);
    if (!r) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(r->Status.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeLogin(benchmark::State& state) {
  // The temporary string lives until the call returns, so the reference to it stays valid through
  // the whole loop.
  decodeEnvelopeLoop(state, loginAnswer(), decodeLoginResult);
}
BENCHMARK(BM_DecodeLogin);

// Invalid UTF-8 in a token: read as U+FFFD.
void BM_DecodeLoginWithInvalidUtf8(benchmark::State& state) {
  std::string body = loginAnswer();
  // Hits the first byte of the access token's middle part. The text is always present in this
  // fixed answer, so the position needs no check.
  body[body.find("AAAA")] = '\xFF';
  decodeEnvelopeLoop(state, body, decodeLoginResult);
}
BENCHMARK(BM_DecodeLoginWithInvalidUtf8);

void BM_DecodeAPIError(benchmark::State& state) {
  const std::string body =
      R"({"status":"error","message":"The API key is not valid for this account.",)"
      R"("code":"AUTH_INVALID_KEY"})";
  decodeEnvelopeLoop(state, body, decodeAPIError);
}
BENCHMARK(BM_DecodeAPIError);

}  // namespace
}  // namespace kestrune
