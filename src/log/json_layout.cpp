#include "log/json_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/json_writer.hpp"
#include "log/value_text.hpp"
#include "util/same_bytes.hpp"

namespace kestrune {
namespace {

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

namespace {

// Values are written straight into the line when the room they can take is known: text up to this
// long (room six times its size), integers and booleans.
constexpr std::size_t kLongestWrittenAtOnce = 4096;
constexpr std::size_t kIntegerRoom = 20;  // -9223372036854775808

// The most bytes one value can take as JSON, or 0 when it is written the long way.
std::size_t valueRoom(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return text->size() > kLongestWrittenAtOnce ? 0 : kJsonRoomPerByte * text->size() + 2;
  }
  if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<bool>(value)) {
    return kIntegerRoom;
  }
  return 0;
}

std::size_t memberRoom(const JsonLayout& layout, const Fields& fields, const Fields& extra,
                       std::span<const std::string_view> fixed) {
  std::size_t room = layout.names.size();
  for (const Fields* group : {&fields, &extra}) {
    for (const auto& entry : *group) {
      const std::size_t r = valueRoom(entry.second);
      if (r == 0) return 0;
      room += r;
    }
  }
  for (const std::string_view text : fixed) {
    if (text.size() > kLongestWrittenAtOnce) return 0;
    room += kJsonRoomPerByte * text.size() + 2;
  }
  return room;
}

char* writeJsonValue(char* dst, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return writeJsonString(dst, *text);
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return std::to_chars(dst, dst + kIntegerRoom, *number).ptr;
  }
  if (std::get<bool>(value)) {
    std::memcpy(dst, "true", 4);
    return dst + 4;
  }
  std::memcpy(dst, "false", 5);
  return dst + 5;
}

}  // namespace

void appendLaidOutJson(std::string& out, const JsonLayout& layout, const Fields& fields,
                       const Fields& extra, std::span<const std::string_view> fixed) {
  const std::size_t field_count = fields.size();
  const std::size_t extra_end = field_count + extra.size();
  // The usual record: every value's room known, the members written in one pass.
  if (const std::size_t room = memberRoom(layout, fields, extra, fixed); room != 0) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
      char* dst = writeLaidOut(buf + old, layout, [&](char* at, const JsonLayout::Slot& slot) {
        if (slot.source < field_count) {
          return writeJsonValue(at, (fields.begin() + slot.source)->second);
        }
        if (slot.source < extra_end) {
          return writeJsonValue(at, (extra.begin() + (slot.source - field_count))->second);
        }
        return writeJsonString(at, fixed[slot.source - extra_end]);
      });
      return static_cast<std::size_t>(dst - buf);
    });
    return;
  }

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
  // Key sets kept differ mostly in their number of keys, or early: a match is confirmed key by key
  // at once, which costs less than a fingerprint of every key first.
  for (Entry& entry : entries_) {
    if (entry.last_use != 0 && sameKeys(entry.keys, fields)) {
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
  entry.last_use = ++uses_;
  entry.keys.resize(fields.size());
  auto key = entry.keys.begin();
  for (const auto& field : fields) (key++)->assign(field.first);
  return entry.layout;
}

}  // namespace kestrune
