#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Appends s as a JSON string, quotes included. Escapes ", \, control bytes (\n \r \t, else
// \u00xx), <, >, & and U+2028/U+2029 as \u escapes; each byte that is not part of valid UTF-8
// becomes \ufffd. Everything else, non-ASCII included, is copied as it is.
void appendJsonString(std::string& out, std::string_view s);
// The same written at dst, which has room for kJsonRoomPerByte bytes per byte of s and two more;
// returns the end.
inline constexpr std::size_t kJsonRoomPerByte = 6;
char* writeJsonString(char* dst, std::string_view s);

// Compact JSON into a caller's buffer, commas placed automatically. The caller keeps the
// structure balanced; nothing is validated.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view v);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Writes already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void beforeValue();

  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace kestrune
