#include "log/json_layout.hpp"

#include <algorithm>

#include "json/json_writer.hpp"
#include "log/value_text.hpp"
#include "util/same_bytes.hpp"

namespace kestrune {
namespace {

// Cheap to make and different for the key sets a writer meets in practice; a match is confirmed
// key by key.
std::uint64_t fingerprintOf(const Fields& fields) {
  std::uint64_t h = fields.size();
  for (const auto& entry : fields) {
    const std::string& key = entry.first;
    const std::uint64_t ends = key.empty() ? 0
                                           : static_cast<unsigned char>(key.front()) |
                                                 static_cast<unsigned char>(key.back()) << 8;
    h = (h ^ key.size() ^ ends << 16) * 0x100000001b3ULL;
  }
  return h;
}

bool sameKeys(const std::vector<std::string>& keys, const Fields& fields) {
  if (keys.size() != fields.size()) return false;
  auto key = keys.begin();
  for (const auto& entry : fields) {
    const std::string& f = entry.first;
    if (key->size() != f.size() || !sameBytes(key->data(), f.data(), f.size())) return false;
    ++key;
  }
  return true;
}

}  // namespace

void layOutJson(std::vector<JsonMember>& members, std::string_view first,
                std::string_view key_prefix, JsonLayout& out) {
  std::sort(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) {
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.rank < b.rank;
  });
  out.names.clear();
  out.slots.clear();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const JsonMember& member = members[i];
    if (i + 1 < members.size() && members[i + 1].key == member.key) continue;
    out.names.append(out.slots.empty() ? first : ",");
    // The key's opening quote goes before the prefix.
    out.names.push_back('"');
    out.names.append(key_prefix);
    const std::size_t quote_at = out.names.size();
    appendJsonString(out.names, member.key);
    out.names.erase(quote_at, 1);
    out.names.push_back(':');
    out.slots.push_back({member.source, static_cast<std::uint32_t>(out.names.size())});
  }
}

void appendLaidOutJson(std::string& out, const JsonLayout& layout, const Fields& fields,
                       const Fields& extra, std::span<const std::string_view> fixed) {
  const std::size_t field_count = fields.size();
  const std::size_t extra_end = field_count + extra.size();
  std::size_t name_at = 0;
  for (const JsonLayout::Slot& slot : layout.slots) {
    out.append(layout.names, name_at, slot.name_end - name_at);
    name_at = slot.name_end;
    if (slot.source < field_count) {
      appendJsonValue(out, (fields.begin() + slot.source)->second);
    } else if (slot.source < extra_end) {
      appendJsonValue(out, (extra.begin() + (slot.source - field_count))->second);
    } else {
      appendJsonString(out, fixed[slot.source - extra_end]);
    }
  }
}

const JsonLayout* JsonLayouts::find(const Fields& fields) {
  const std::uint64_t fingerprint = fingerprintOf(fields);
  for (Entry& entry : entries_) {
    if (entry.last_use != 0 && entry.fingerprint == fingerprint && sameKeys(entry.keys, fields)) {
      entry.last_use = ++uses_;
      return &entry.layout;
    }
  }
  return nullptr;
}

JsonLayout& JsonLayouts::add(const Fields& fields) {
  Entry& entry =
      *std::min_element(entries_.begin(), entries_.end(),
                        [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
  entry.fingerprint = fingerprintOf(fields);
  entry.last_use = ++uses_;
  entry.keys.resize(fields.size());
  auto key = entry.keys.begin();
  for (const auto& field : fields) (key++)->assign(field.first);
  return entry.layout;
}

}  // namespace kestrune
