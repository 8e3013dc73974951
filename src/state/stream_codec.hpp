#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace kestrune::stream {

// Primitives of the self-describing binary stream the state file is written in.
//
// Unsigned integer: below 128 one byte; otherwise one byte holding the negated count of the bytes
// that follow (FF for one .. F8 for eight), then the value big-endian without leading zeros.
// Signed integer: v >= 0 as the unsigned 2v, v < 0 as the unsigned 2(-v) - 1.
// Byte string and text: the length as an unsigned integer, then the bytes.
// Message: the body's length as an unsigned integer, then the body.

// A message body may be at most this long; larger lengths are refused before anything is read.
inline constexpr std::uint64_t kMaxMessageBytes = 1 << 20;

void appendUint(std::string& out, std::uint64_t v);
void appendInt(std::string& out, std::int64_t v);
void appendBytes(std::string& out, std::string_view bytes);
void appendMessage(std::string& out, std::string_view body);

// Writes a record: a field step before each present field, the end byte 00 after the last.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  // Call before writing the value of field `index`; indexes must ascend.
  void field(int index);
  void end() { out_.push_back('\0'); }

 private:
  std::string& out_;
  int last_ = -1;
};

// Errors: the text "unexpected EOF" (kind "unexpected_eof") when the bytes end inside a value.
Error unexpectedEof();

// Reads primitives from one message body.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  Result<std::uint64_t> readUint();
  Result<std::int64_t> readInt();
  // A byte string or text; a length beyond the remaining bytes is refused without allocating.
  Result<std::string_view> readBytes();
  // Fails unless n more bytes remain; lets callers refuse absurd counts before looping.
  Result<void> require(std::uint64_t n) const;

  std::size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads one record: for each field step calls onField(index) to consume the field's value;
// stops at the end byte. Indexes at or beyond fieldCount are an error.
template <class OnField>
Result<void> readRecord(Decoder& d, std::size_t fieldCount, OnField&& onField) {
  std::uint64_t last = static_cast<std::uint64_t>(-1);  // steps count from index -1
  for (;;) {
    auto step = d.readUint();
    if (!step) return std::unexpected(step.error());
    if (*step == 0) return {};
    if (*step > fieldCount) return fail("field number out of range", ErrorKind::Format);
    const std::uint64_t index = last + *step;
    if (index >= fieldCount) return fail("field number out of range", ErrorKind::Format);
    last = index;
    if (auto r = onField(static_cast<std::size_t>(index)); !r) return r;
  }
}

// Pulls message bodies, one at a time, from bytes in memory or from an open file; a file is read
// no further than the messages asked for, so bytes after them cost nothing.
class MessageReader {
 public:
  struct Message {
    std::string_view body;   // valid until the next call
    bool truncated = false;  // the input ended inside this body; body holds what was there
  };

  explicit MessageReader(std::string_view bytes) : view_(bytes) {}
  explicit MessageReader(std::string&&) = delete;  // would outlive the bytes it reads
  // name appears in read errors ("read kestrune.state: ...").
  MessageReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // The next body. At a clean end of input: the error "EOF" (kind "eof"). A length above
  // kMaxMessageBytes is refused before any of the body is read.
  Result<Message> next();

 private:
  // Makes up to n bytes available from pos_ on; returns how many are.
  Result<std::size_t> available(std::size_t n);

  std::string_view view_;  // memory input, or the filled part of buffer_
  std::size_t pos_ = 0;
  int fd_ = -1;
  bool fdEnded_ = false;
  std::string name_;
  std::string buffer_;
};

}  // namespace kestrune::stream
