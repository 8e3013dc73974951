#include "json/json_writer.hpp"

#include <cstring>

#include "util/append_int.hpp"
#include "util/plain_run.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes s escaped at dst and returns the end. dst has room for 6 bytes per input byte (the
// longest escape, \u00xx or \ufffd, stands for one byte).
char* writeEscaped(char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto unicodeEscape = [&dst](unsigned cp) {
    dst[0] = '\\';
    dst[1] = 'u';
    dst[2] = kHex[(cp >> 12) & 0xF];
    dst[3] = kHex[(cp >> 8) & 0xF];
    dst[4] = kHex[(cp >> 4) & 0xF];
    dst[5] = kHex[cp & 0xF];
    dst += 6;
  };
  while (true) {
    i = copyPlainRun<'"', '\\', '<', '>', '&'>(dst, p, i, n);
    if (i == n) return dst;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        *dst++ = '\\';
        *dst++ = static_cast<char>(c);
      } else if (c == '\n' || c == '\r' || c == '\t') {
        *dst++ = '\\';
        *dst++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      } else {
        unicodeEscape(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      unicodeEscape(0xFFFD);
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      unicodeEscape(p[i + 2] == 0xA8 ? 0x2028 : 0x2029);  // U+2028, U+2029
      i += 3;
    } else {
      std::memcpy(dst, p + i, len);
      dst += len;
      i += len;
    }
  }
}

}  // namespace

char* writeJsonString(char* dst, std::string_view s) {
  *dst++ = '"';
  dst = writeEscaped(dst, s);
  *dst++ = '"';
  return dst;
}

void appendJsonString(std::string& out, std::string_view s) {
  // Room for the worst case is made per piece, so a long value never asks for six times its size.
  constexpr std::size_t kPiece = 4096;
  if (s.size() <= kPiece) {
    // The usual value: its quotes and text written in one pass.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + kJsonRoomPerByte * s.size() + 2, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(writeJsonString(buf + old, s) - buf);
    });
    return;
  }
  out.push_back('"');
  while (!s.empty()) {
    std::size_t take = s.size();
    if (take > kPiece) {
      take = kPiece;
      // End the piece before a sequence, not inside one (a sequence has at most 3 continuations).
      for (int back = 0; back < 3 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80; ++back)
        --take;
    }
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + 6 * take, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(writeEscaped(buf + old, s.substr(0, take)) - buf);
    });
    s.remove_prefix(take);
  }
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  beforeValue();
  appendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kestrune
