#include <charconv>
#include <cstring>
#include <vector>

#include "log/json_layout.hpp"
#include "log/line_format.hpp"
#include "log/value_text.hpp"
#include "util/quote.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// The pairs of a record's fields as a text line shows them, laid out once per key set: names holds
// " key=" before each value, and a slot's source is the field's place in the record.
void layOutText(const Fields& fields, bool sorted, JsonLayout& layout) {
  thread_local std::vector<LineField> shown;
  shown.clear();
  collectLineFields(fields, shown);
  if (sorted) sortByKey(shown);
  layout.names.clear();
  layout.slots.clear();
  for (const LineField& f : shown) {
    std::uint32_t source = 0;
    for (const auto& entry : fields) {
      if (&entry.second == f.value) break;
      ++source;
    }
    layout.names.push_back(' ');
    layout.names.append(f.key);
    layout.names.push_back('=');
    layout.slots.push_back({source, static_cast<std::uint32_t>(layout.names.size())});
  }
}

// Values are written straight into the line when the room they can take is known: text up to this
// long (room four times its size), integers and booleans.
constexpr std::size_t kLongestWrittenAtOnce = 4096;
constexpr std::size_t kIntegerRoom = 20;  // -9223372036854775808

// The most bytes the pairs can take, or 0 when a value is written the long way.
std::size_t pairRoom(const JsonLayout& layout, const Fields& fields) {
  std::size_t room = layout.names.size();
  for (const auto& [key, value] : fields) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (text->size() > kLongestWrittenAtOnce) return 0;
      room += kQuotedRoomPerByte * text->size() + 2;
    } else if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<bool>(value)) {
      room += kIntegerRoom;
    } else {
      return 0;
    }
  }
  return room;
}

void appendPairs(std::string& out, const JsonLayout& layout, const Fields& fields,
                 bool quote_empty) {
  const std::size_t room = pairRoom(layout, fields);
  if (room == 0) {
    std::size_t name_at = 0;
    for (const JsonLayout::Slot& slot : layout.slots) {
      out.append(layout.names, name_at, slot.name_end - name_at);
      name_at = slot.name_end;
      appendQuotedValue(out, (fields.begin() + slot.source)->second, quote_empty);
    }
    return;
  }
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
    char* dst = writeLaidOut(buf + old, layout, [&](char* at, const JsonLayout::Slot& slot) {
      const FieldValue& value = (fields.begin() + slot.source)->second;
      if (const auto* text = std::get_if<std::string>(&value))
        return writeQuoted(at, *text, quote_empty);
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return std::to_chars(at, at + kIntegerRoom, *number).ptr;
      }
      if (std::get<bool>(value)) {
        std::memcpy(at, "true", 4);
        return at + 4;
      }
      std::memcpy(at, "false", 5);
      return at + 5;
    });
    return static_cast<std::size_t>(dst - buf);
  });
}

}  // namespace

void formatText(const Record& record, const TextSettings& settings, std::string& out) {
  // Sorted and unsorted lines lay the same keys out differently.
  thread_local JsonLayouts layouts[2];
  thread_local std::string time;
  const JsonLayout& layout = layouts[settings.sorted ? 1 : 0].get(
      record.fields, [&](const Fields& f, JsonLayout& l) { layOutText(f, settings.sorted, l); });

  if (settings.timestamp) {
    time.clear();
    appendRfc3339(time, record.time);
    out.append("time=");
    appendQuoted(out, time, settings.quote_empty);
    out.push_back(' ');
  }
  out.append("level=");
  appendQuoted(out, levelName(record.level), settings.quote_empty);
  if (!record.message.empty()) {
    out.append(" msg=");
    appendQuoted(out, record.message, settings.quote_empty);
  }
  appendPairs(out, layout, record.fields, settings.quote_empty);
  out.push_back('\n');
}

}  // namespace kestrune
