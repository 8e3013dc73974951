/*
 * Computes a repeatable stream of made-up events, each worked out on demand from its index, with
 * nothing stored but the three constructor values. timeOf and firstAtOrAfter translate between
 * index and instant, so a time window becomes a range of indexes. traits gives kind and severity
 * without building the event, and writeEvent calls it too, so a written event agrees with what a
 * filter saw. The random-looking choices come from hash under salts 1 to 6. generateAnswer strings
 * together fully filled events from index 0.
 */
#include "timeline.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace kestrune::sim {
namespace {

// Mixes all 64 bits so that neighbouring inputs give unrelated outputs; the unsigned arithmetic
// wraps. Without the addition, 0 would come out as 0.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <class T, std::size_t N>
const T& pick(const std::array<T, N>& items, std::uint64_t h) {
  return items[h % N];
}

// detail is not handed to printf: withSensor swaps in the name, and only at the first %s.
struct Signature {
  std::string_view identifier;
  std::string_view summary;
  std::string_view detail;  // one %s: the sensor's name
};

// The array length is the modulus in pick, so adding or removing a signature changes which one
// existing events of that kind get.
constexpr std::array<Signature, 2> kSensorSignatures{{
    {"SENSOR_OFFLINE", "Sensor stopped reporting", "Sensor %s has not reported for 10 minutes."},
    {"SENSOR_TAMPER", "Sensor tamper detected", "Sensor %s reported its case was opened."},
}};
constexpr std::array<Signature, 3> kClientSignatures{{
    {"CLIENT_MISASSOCIATION", "Client connected to an unauthorized access point",
     "A corporate client was seen associated with a foreign network near %s."},
    {"CLIENT_HIGH_RISK", "High-risk client detected",
     "A client with a high risk score is active near %s."},
    {"CLIENT_KARMA", "Client answered a KARMA probe", "A client near %s joined a spoofed network."},
}};
constexpr std::array<Signature, 3> kApSignatures{{
    {"ROGUE_AP", "Rogue access point detected",
     "An unmanaged access point is bridged to the "
     "wired network near %s."},
    {"EVIL_TWIN", "Evil twin broadcasting a corporate network",
     "An access point near %s advertises a corporate ESSID with a foreign BSSID."},
    {"AP_WEAK_ENCRYPTION", "Access point with weak encryption",
     "An access point near %s offers WEP or open authentication."},
}};
constexpr std::array<Signature, 2> kBluetoothSignatures{{
    {"BT_SKIMMER", "Suspicious Bluetooth device detected",
     "A device with a known skimmer module name was seen by %s."},
    {"BT_TRACKER", "Unknown Bluetooth tracker following a device",
     "A tracker tag stayed in range of %s for more than an hour."},
}};
constexpr std::array<Signature, 2> kCellSignatures{{
    {"IMSI_CATCHER", "Possible IMSI catcher",
     "A cell tower seen by %s announces an unknown cell identity with a strong signal."},
    {"CELL_DOWNGRADE", "Cell tower forcing a 2G downgrade",
     "A tower seen by %s refuses LTE and offers GSM only."},
}};

// Position matters: writeEvent sends index plus one as sensor_id, so reordering pairs the names
// with other ids.
constexpr std::array<std::string_view, 6> kSensorNames{
    "HQ-Lobby", "HQ-Floor2-East", "Warehouse Dock 3", "Zürich Office", "Lab <RF>", "Store #42"};
constexpr std::array<std::string_view, 5> kEssids{"CorpNet", "CorpNet-Guest", "Café \"Free\" WiFi",
                                                  "Airport_Free_WiFi", "xfinitywifi"};
constexpr std::array<std::string_view, 5> kVendors{"Apple", "Samsung", "Cisco", "Espressif",
                                                   "Huawei"};
constexpr std::array<std::string_view, 4> kDevices{"Phone", "Laptop", "Tablet", "IoT"};
constexpr std::array<std::string_view, 4> kLocations{"Lobby", "Floor 2", "Dock", "Parking"};
constexpr std::array<std::string_view, 3> kMarkets{"Enterprise", "Consumer", "Industrial"};
constexpr std::array<std::string_view, 3> kGroups{"Employees", "Contractors", "Guests"};
// The index goes out as ap_trust_level, from 0 for Unknown to 3 for Rogue, so the order is part of
// the output.
constexpr std::array<std::string_view, 4> kTrustNames{"Unknown", "Trusted", "Neighbor", "Rogue"};
constexpr std::array<std::string_view, 4> kCarriers{"Swisscom", "Vodafone", "T-Mobile", "AT&T"};
constexpr std::array<std::string_view, 4> kRats{"GSM", "UMTS", "LTE", "NR"};

// Spreads the 128 bits of a and b over the 8-4-4-4-12 UUID layout: 36 characters plus the
// terminator.
std::string hexId(std::uint64_t a, std::uint64_t b) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string mac(std::uint64_t h) {
  char buf[18];
  // The 0xfc mask clears the multicast and locally administered flags in the first octet, so 0xff
  // becomes fc. The 17 characters and the terminator fill buf exactly.
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(h & 0xfc),
                static_cast<unsigned>((h >> 8) & 0xff), static_cast<unsigned>((h >> 16) & 0xff),
                static_cast<unsigned>((h >> 24) & 0xff), static_cast<unsigned>((h >> 32) & 0xff),
                static_cast<unsigned>((h >> 40) & 0xff));
  return buf;
}

std::string withSensor(std::string_view format, std::string_view sensor) {
  std::string out(format);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, sensor);
  return out;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of a
  // year and needs no special case.
  days += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes the division round down for
  // negative days: -1 belongs to era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year. Day
  // 0 gives era 4, yoe 369 and month 1, hence 369 + 1600 + 1 = 1970.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string_view sourceOf(Kind kind) {
  switch (kind) {
    case Kind::Sensor:
      return "sensor";
    case Kind::Client:
      return "client";
    case Kind::AccessPoint:
      return "ap";
    case Kind::Bluetooth:
      return "bluetooth";
    case Kind::CellTower:
      return "celltower";
  }
  return "sensor";
}

std::string rfc3339Millis(std::int64_t ns) {
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 need a borrow here and again for the
  // days. For ns = -1 the result is 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                static_cast<long long>(rem / 1'000'000));
  return buf;
}

// rate must be above zero: timeOf divides by it, and the search in firstAtOrAfter needs times that
// do not fall as k grows.
Timeline::Timeline(std::uint64_t seed, double rate, std::int64_t originNs)
    : seed_(seed), rate_(rate), originNs_(originNs) {}

// k * 1e9 is exact in a long double, so a whole-second instant such as event 7 at rate 7 stays
// exact instead of landing a nanosecond early.
std::int64_t Timeline::timeOf(std::int64_t k) const {
  // Only the offset goes through floating point; the large epoch value is added as an integer. At
  // rate 3, event 1 falls at origin + 333333333 ns, rounded down.
  const long double offset = static_cast<long double>(k) * 1e9L / rate_;
  return originNs_ + static_cast<std::int64_t>(std::floor(offset));
}

std::int64_t Timeline::firstAtOrAfter(std::int64_t ns) const {
  // No event comes before the origin, so earlier instants map to event 0.
  if (ns <= originNs_) return 0;
  // Inverts timeOf as a first guess, which rounding can leave slightly off. The two loops then
  // settle it against timeOf itself, so windows that meet at ns neither share nor lose an event.
  // At rate 3 and origin 0, 333333333 gives event 1 and 333333334 gives event 2.
  auto k =
      static_cast<std::int64_t>(std::ceil(static_cast<long double>(ns - originNs_) * rate_ / 1e9L));
  while (k > 0 && timeOf(k - 1) >= ns) --k;
  while (timeOf(k) < ns) ++k;
  return k;
}

std::uint64_t Timeline::hash(std::int64_t k, std::uint64_t salt) const {
  // Seed and salt are mixed before the index joins, so each salt gives an independent draw for the
  // same event.
  return splitmix64(splitmix64(seed_ ^ (salt * 0x632be59bd9b4e019ULL)) ^
                    static_cast<std::uint64_t>(k));
}

Timeline::Traits Timeline::traits(std::int64_t k) const {
  const std::uint64_t h = hash(k, 1);
  // Out of 100 rolls, 15 are Sensor, 35 Client, 25 AccessPoint, 15 Bluetooth and 10 CellTower. A
  // roll of 49 is still Client, 50 is AccessPoint.
  const unsigned roll = h % 100;
  Kind kind = roll < 15   ? Kind::Sensor
              : roll < 50 ? Kind::Client
              : roll < 75 ? Kind::AccessPoint
              : roll < 90 ? Kind::Bluetooth
                          : Kind::CellTower;
  // Severity runs from 1 to 10.
  return {kind, static_cast<std::int8_t>(1 + (h >> 8) % 10)};
}

void Timeline::writeEvent(JsonWriter& json, std::int64_t k, Fill fill) const {
  const Traits t = traits(k);
  const std::uint64_t h = hash(k, 2);
  const std::uint64_t g = hash(k, 3);
  const std::string_view sensor = pick(kSensorNames, h);
  // Set by every case below, since traits returns only the five listed kinds; a new Kind needs a
  // case here before sig is dereferenced.
  const Signature* sig = nullptr;
  switch (t.kind) {
    case Kind::Sensor:
      sig = &pick(kSensorSignatures, g);
      break;
    case Kind::Client:
      sig = &pick(kClientSignatures, g);
      break;
    case Kind::AccessPoint:
      sig = &pick(kApSignatures, g);
      break;
    case Kind::Bluetooth:
      sig = &pick(kBluetoothSignatures, g);
      break;
    case Kind::CellTower:
      sig = &pick(kCellSignatures, g);
      break;
  }

  const bool every = fill == Fill::EveryMember;
  const std::uint64_t x = hash(k, 6);
  json.beginObject();
  json.key("id").string(hexId(hash(k, 4), hash(k, 5)));
  std::string detail = withSensor(sig->detail, sensor);
  std::string summary(sig->summary);
  if (every) {
    // Text as operators' consoles fill it: quotes, markup characters, non-ASCII letters.
    detail += " Network \"";
    // The shifts match those used for ap_essid, the vendor tags and the location tags below, so
    // the text names the same values as the members.
    detail += pick(kEssids, x >> 9);
    detail += "\" by <";
    detail += pick(kVendors, x >> 13);
    detail += "> & seen at ";
    detail += pick(kLocations, x >> 17);
    detail += " \u2014 naïve café ✓";
    summary += " at ";
    summary += sensor;
  }
  json.key("detail").string(detail);
  json.key("identifier").string(sig->identifier);
  json.key("severity").integer(t.severity);
  json.key("source").string(sourceOf(t.kind));
  json.key("summary").string(summary);
  // Digits below the millisecond are cut, so the text can read slightly earlier than timeOf(k).
  json.key("timestamp").string(rfc3339Millis(timeOf(k)));
  // Uses the same h as the name: a remainder of 2 gives sensor-3 and "Warehouse Dock 3".
  json.key("sensor_id").string("sensor-" + std::to_string(h % kSensorNames.size() + 1));
  json.key("sensor_name").string(sensor);

  // Writes the members of the kind passed in, not of t.kind. Each kind has its own key prefix, so
  // calling it for several kinds repeats no key.
  auto members = [&](Kind kind) {
    switch (kind) {
      case Kind::Sensor:
        break;
      case Kind::Client:
        json.key("client_id").string("client-" + std::to_string(x % 5000));
        json.key("client_mac").string(mac(x));
        json.key("client_label")
            .string(x % 3 ? "" : "Jane's " + std::string(pick(kDevices, x >> 7)));
        json.key("client_risk_level").integer(static_cast<std::int64_t>(x >> 20) % 100);
        // Same shift as the group name, so number and name agree: index 1 gives 2 and
        // "Contractors".
        json.key("client_group").integer(static_cast<std::int64_t>((x >> 11) % kGroups.size()) + 1);
        json.key("client_group_name").string(pick(kGroups, x >> 11));
        json.key("client_tag_device").string(pick(kDevices, x >> 7));
        json.key("client_tag_vendor").string(pick(kVendors, x >> 13));
        json.key("client_tag_product")
            .string(std::string(pick(kVendors, x >> 13)) + " " +
                    std::string(pick(kDevices, x >> 7)));
        json.key("client_tag_location").string(pick(kLocations, x >> 17));
        json.key("client_market").string(pick(kMarkets, x >> 19));
        break;
      case Kind::AccessPoint:
        json.key("ap_id").string("ap-" + std::to_string(x % 2000));
        json.key("ap_bssid").string(mac(x >> 3));
        json.key("ap_essid").string(pick(kEssids, x >> 9));
        json.key("ap_label").string(x % 4 ? "" : "Unknown AP");
        json.key("ap_trust_level")
            .integer(static_cast<std::int64_t>((x >> 23) % kTrustNames.size()));
        json.key("ap_trust_level_name").string(pick(kTrustNames, x >> 23));
        json.key("ap_tag_device").string("Access Point");
        json.key("ap_tag_vendor").string(pick(kVendors, x >> 13));
        json.key("ap_tag_product").string(std::string(pick(kVendors, x >> 13)) + " AP");
        json.key("ap_tag_location").string(pick(kLocations, x >> 17));
        json.key("ap_market").string(pick(kMarkets, x >> 19));
        break;
      case Kind::Bluetooth:
        json.key("bluetooth_id").string("bt-" + std::to_string(x % 3000));
        json.key("bluetooth_address").string(mac(x >> 5));
        // The lowest bit decides three members together: odd x gives true, "Tracker" and "Tag";
        // even x gives false, "Headset" and "Buds".
        json.key("bluetooth_ble").boolean(x & 1);
        json.key("bluetooth_market").string(pick(kMarkets, x >> 19));
        json.key("bluetooth_tag_device").string(x & 1 ? "Tracker" : "Headset");
        json.key("bluetooth_tag_vendor").string(pick(kVendors, x >> 13));
        json.key("bluetooth_tag_product").string(x & 1 ? "Tag" : "Buds");
        json.key("bluetooth_tag_location").string(pick(kLocations, x >> 17));
        break;
      case Kind::CellTower:
        json.key("celltower_id").string("cell-" + std::to_string(x % 800));
        json.key("celltower_cellid").string(std::to_string(x % 268435456));
        json.key("celltower_mcc").string(x & 1 ? "228" : "310");
        // Sent as text, which keeps the leading zero of "01".
        json.key("celltower_mnc").string(x & 2 ? "01" : "260");
        json.key("celltower_threat_level").integer(static_cast<std::int64_t>((x >> 29) % 10) + 1);
        json.key("celltower_carrier").string(pick(kCarriers, x >> 31));
        json.key("celltower_rat").string(pick(kRats, x >> 33));
        break;
    }
  };
  if (every) {
    // Sensor is left out because it adds no members of its own. "source" still names the event's
    // real kind.
    for (Kind kind : {Kind::Client, Kind::AccessPoint, Kind::Bluetooth, Kind::CellTower}) {
      members(kind);
    }
  } else {
    members(t.kind);
  }
  json.endObject();
}

std::string generateAnswer(const Timeline& timeline, std::int64_t count) {
  std::string out;
  // count must not be negative. The 900 bytes per event only save reallocations; a longer answer
  // still grows the string.
  out.reserve(static_cast<std::size_t>(count) * 900 + 64);
  JsonWriter json(out);
  json.beginObject().key("status").string("success").key("data").beginObject();
  json.key("events").beginArray();
  for (std::int64_t k = 0; k < count; ++k)
    timeline.writeEvent(json, k, Timeline::Fill::EveryMember);
  json.endArray().endObject().endObject();
  return out;
}

}  // namespace kestrune::sim
