/*
 * Turns one event into an ordered map of named values, and can refill a caller's map instead of
 * building a new one. The template writeFields fixes both the key order and the values: layout
 * runs it once through Appender on a blank event to get a model map, and buildField runs it
 * through Overwriter, which goes by position alone. So before any value is written, either
 * hasLayout must accept the caller's map or the model must be copied over it. The two access point
 * keys stand outside writeFields and are added, overwritten or erased afterwards.
 */
#include "render/field_map.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "util/copy_text.hpp"
#include "util/same_bytes.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kUnassigned = "Unassigned";
// Keys that exist only for an access point event; kept last so the 45 others never move.
constexpr std::string_view kApBssid = "ap_bssid";
constexpr std::string_view kApEssid = "ap_essid";

// A slot that already holds text keeps its string object and has the new bytes copied into it; a
// slot holding another type is first switched to text.
[[gnu::always_inline]] inline void assignText(FieldValue& slot, std::string_view v) {
  if (auto* s = std::get_if<std::string>(&slot)) {
    copyText(*s, v.data(), v.size());
  } else {
    slot.emplace<std::string>(v);
  }
}

// Writes values into an existing map entry by entry, in the order of writeFields.
class Overwriter {
 public:
  explicit Overwriter(Fields& f) : it_(f.begin()) {}
  // The key is ignored: the n-th call writes the n-th entry, whatever its name. This is right only
  // after hasLayout has accepted the map or layout has been copied into it, and while no entry is
  // added or removed.
  void text(std::string_view, std::string_view v) { assignText((it_++)->second, v); }
  void integer(std::string_view, std::int64_t v) { (it_++)->second = v; }
  void boolean(std::string_view, bool v) { (it_++)->second = v; }

 private:
  decltype(std::declval<Fields&>().begin()) it_;
};

// Appends entries; used once to lay out the keys.
class Appender {
 public:
  explicit Appender(Fields& f) : f_(f) {}
  void text(std::string_view k, std::string_view v) { f_.set(k, std::string(v)); }
  void integer(std::string_view k, std::int64_t v) { f_.set(k, v); }
  void boolean(std::string_view k, bool v) { f_.set(k, v); }

 private:
  Fields& f_;
};

// The 45 keys every map holds, each group's placeholders used while its identifier is empty
// (whitespace counts as an identifier).
template <class Sink>
void writeFields(const Event& e, std::string_view link, Sink& s) {
  // The order of these calls is the map's layout. A key written on only some events would shift
  // every later value under the wrong name, so each call runs unconditionally and only its value
  // depends on the event.
  s.text("id", link);
  s.text("detail", e.Detail);
  s.text("identifier", e.Identifier);
  s.integer("severity", e.Severity);
  s.text("source", e.Source);
  s.text("timestamp", e.Timestamp);

  const bool sensor = !e.SensorId.empty();
  s.text("sensor_id", e.SensorId);
  s.text("sensor_name", sensor ? std::string_view(e.SensorName) : "");

  const bool client = !e.ClientId.empty();
  // Returns a view of the event's own text, so nothing is copied before the sink stores it. With
  // an empty ClientId, a ClientMAC that is still filled in comes out as "".
  auto clientText = [&](const std::string& v) { return client ? std::string_view(v) : ""; };
  s.text("client_id", e.ClientId);
  s.text("client_mac", clientText(e.ClientMAC));
  s.text("client_label", clientText(e.ClientLabel));
  s.integer("client_group", client ? e.ClientGroup : 0);
  s.text("client_group_name", client ? std::string_view(e.ClientGroupName) : kUnassigned);
  s.integer("client_risk_level", client ? e.ClientRiskLevel : 0);
  s.text("client_tag_device", clientText(e.ClientTagDevice));
  s.text("client_tag_vendor", clientText(e.ClientTagVendor));
  s.text("client_tag_product", clientText(e.ClientTagProduct));
  s.text("client_tag_location", clientText(e.ClientTagLocation));
  s.text("client_market", clientText(e.ClientMarket));

  // Must stay the same test as the one on APId in buildField, so that the placeholders here and
  // the absence of the two extra keys go together.
  const bool ap = !e.APId.empty();
  auto apText = [&](const std::string& v) { return ap ? std::string_view(v) : ""; };
  s.text("ap_id", e.APId);
  s.text("ap_mac", "");  // no member feeds it; the BSSID goes under "ap_bssid"
  s.text("ap_label", apText(e.APLabel));
  s.integer("ap_trust_level", ap ? e.APTrustLevel : 0);
  s.text("ap_trust_level_name", ap ? std::string_view(e.APTrustLevelName) : kUnassigned);
  s.text("ap_tag_device", apText(e.APTagDevice));
  s.text("ap_tag_vendor", apText(e.APTagVendor));
  s.text("ap_tag_product", apText(e.APTagProduct));
  s.text("ap_tag_location", apText(e.APTagLocation));
  s.text("ap_market", apText(e.APMarket));

  const bool bt = !e.BTId.empty();
  auto btText = [&](const std::string& v) { return bt ? std::string_view(v) : ""; };
  s.text("bluetooth_id", e.BTId);
  s.text("bluetooth_address", btText(e.BTAddress));
  s.boolean("bluetooth_ble", bt && e.BTBLE);
  s.text("bluetooth_label", "");  // no member feeds it
  s.text("bluetooth_tag_device", btText(e.BTTagDevice));
  s.text("bluetooth_tag_vendor", btText(e.BTTagVendor));
  s.text("bluetooth_tag_product", btText(e.BTTagProduct));
  s.text("bluetooth_tag_location", btText(e.BTTagLocation));
  s.text("bluetooth_market", btText(e.BTMarket));

  const bool tower = !e.CellTowerId.empty();
  auto towerText = [&](const std::string& v) { return tower ? std::string_view(v) : ""; };
  s.text("celltower_id", e.CellTowerId);
  s.text("celltower_cellid", towerText(e.CellTowerCellId));
  s.text("celltower_mcc", towerText(e.CellTowerMCC));
  s.text("celltower_mnc", towerText(e.CellTowerMNC));
  s.integer("celltower_threat_level", tower ? e.CellTowerThreat : 0);
  s.text("celltower_carrier", towerText(e.CellTowerCarrier));
  s.text("celltower_rat", towerText(e.CellTowerRAT));
}

const Fields& layout() {
  // Built on the first call and shared, unchanged, by all later ones. The blank event has no
  // identifiers, so the model has the 45 common keys and not the two access point keys.
  static const Fields fields = [] {
    Fields f;
    f.reserve(47);
    Appender a(f);
    writeFields(Event{}, "", a);
    return f;
  }();
  return fields;
}

// True when out already holds a map of this shape, so its entries can be overwritten in place.
bool hasLayout(const Fields& out) {
  const Fields& base = layout();
  const std::size_t n = base.size();
  if (out.size() != n && out.size() != n + 2) return false;
  auto it = out.begin();
  for (const auto& entry : base) {
    // Stays in range because out has at least as many entries as base. Names are compared as well
    // as the count, since a map of the right size with other keys would be filled wrongly by
    // position.
    const std::string& key = it->first;
    if (key.size() != entry.first.size() ||
        !sameBytes(key.data(), entry.first.data(), key.size())) {
      return false;
    }
    ++it;
  }
  // Here it stands just past the common keys, so it[0] and it[1] are entries 45 and 46, which
  // exist only when the size is n + 2.
  return out.size() == n || (it[0].first == kApBssid && it[1].first == kApEssid);
}

}  // namespace

// The link must not be a view into out, whose contents may be replaced before the link is read.
// Starting from an empty map, an event with an access point leaves 47 entries, a following one
// without leaves 45, and the next one with an access point appends the two again.
void buildField(const Event& event, std::string_view link, Fields& out) {
  if (!hasLayout(out)) out = layout();
  Overwriter w(out);
  writeFields(event, link, w);

  const std::size_t base = layout().size();
  if (event.APId.empty()) {
    // Left over from an earlier event with an access point; the later entry goes first, so neither
    // removal has to shift another entry.
    if (out.size() > base) {
      out.erase(kApEssid);
      out.erase(kApBssid);
    }
  } else if (out.size() == base) {
    out.set(kApBssid, std::string(event.BSSID));
    out.set(kApEssid, std::string(event.ESSID));
  } else {
    auto it = out.begin() + static_cast<std::ptrdiff_t>(base);
    assignText(it[0].second, event.BSSID);
    assignText(it[1].second, event.ESSID);
  }
}

Fields buildField(const Event& event, std::string_view link) {
  Fields out;
  out.reserve(47);
  // An empty map fails hasLayout on its size, so the model is copied in first.
  buildField(event, link, out);
  return out;
}

}  // namespace kestrune
