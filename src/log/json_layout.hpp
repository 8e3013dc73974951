#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/fields.hpp"

namespace kestrune {

// Where each member of a record's JSON object comes from and its name as written, for one key set.
// Events of one kind carry the same keys in the same order, so a writer lays its object out once
// per kind and per record only escapes the values. (The text line format lays out its pairs the
// same way, " key=" as the name.)
struct JsonLayout {
  // A member's value: below the record's field count, the record field at `source`; then the
  // writer's extra fields; then its fixed texts. Its name, with the "{" or "," before it, is
  // names[previous name_end, name_end).
  struct Slot {
    std::uint32_t source;
    std::uint32_t name_end;
  };
  std::string names;
  std::vector<Slot> slots;
};

// Writes the layout's members into room made for them: each member's name (with what stands
// before it) copied from names, then its value by write(dst, slot), which returns the end.
template <class WriteValue>
char* writeLaidOut(char* dst, const JsonLayout& layout, WriteValue&& write) {
  const char* names = layout.names.data();
  std::size_t name_at = 0;
  for (const JsonLayout::Slot& slot : layout.slots) {
    std::memcpy(dst, names + name_at, slot.name_end - name_at);
    dst += slot.name_end - name_at;
    name_at = slot.name_end;
    dst = write(dst, slot);
  }
  return dst;
}

// One member as a writer lays it out. Among members of the same key only the highest rank is
// written (a field moved aside wins over one that already has its new name, a fixed member over
// a field it hides, or the other way round: the writer's rule).
struct JsonMember {
  std::string_view key;
  std::uint32_t source;
  std::uint8_t rank = 0;
};

// Sorts the members by key, byte by byte, drops the lower ranks of a key and writes the names: the
// first preceded by `first` ("{" to open an object, "," to go on one), the others by ",", each key
// after `key_prefix` ("_" for GELF's additional fields).
void layOutJson(std::vector<JsonMember>& members, std::string_view first,
                std::string_view key_prefix, JsonLayout& out);

// Appends the members' names and values in layout order (no closing brace).
void appendLaidOutJson(std::string& out, const JsonLayout& layout, const Fields& fields,
                       const Fields& extra, std::span<const std::string_view> fixed);
inline void appendLaidOutJson(std::string& out, const JsonLayout& layout, const Fields& fields,
                              std::span<const std::string_view> fixed) {
  static const Fields none;
  appendLaidOutJson(out, layout, fields, none, fixed);
}

// The layouts of the last few key sets a writer met. One writer at a time.
class JsonLayouts {
 public:
  // The layout kept for fields with these keys in this order, else the one lay_out(fields, layout)
  // makes, then kept (the longest unused is given up).
  template <class LayOut>
  const JsonLayout& get(const Fields& fields, LayOut&& lay_out) {
    if (const JsonLayout* kept = find(fields)) return *kept;
    JsonLayout& added = add(fields);
    lay_out(fields, added);
    return added;
  }

 private:
  const JsonLayout* find(const Fields& fields);
  JsonLayout& add(const Fields& fields);

  struct Entry {
    std::uint64_t last_use = 0;  // 0: empty
    std::vector<std::string> keys;
    JsonLayout layout;
  };
  // The kinds come mixed: a few key sets are kept, so each is laid out once, not at every change.
  static constexpr std::size_t kKept = 8;

  std::array<Entry, kKept> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace kestrune
