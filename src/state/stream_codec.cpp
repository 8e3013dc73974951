/*
 * Turns integers, byte strings, records and messages into bytes and back. Lengths and field steps
 * all go through appendUint and readUint, so those two must stay exact mirrors.
 * MessageReader::next cuts one body at a time from memory or a descriptor, with available hiding
 * which, and a Decoder then reads that body without copying it.
 */
#include "state/stream_codec.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/errno_text.hpp"

namespace kestrune::stream {

void appendUint(std::string& out, std::uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  // Room for one count byte and at most eight value bytes. 300 is 0x012C, so n is 2 and the bytes
  // are FE 01 2C.
  char buf[9];
  int n = 0;
  for (std::uint64_t x = v; x != 0; x >>= 8) ++n;
  buf[0] = static_cast<char>(-n);
  for (int i = 0; i < n; ++i) buf[n - i] = static_cast<char>(v >> (8 * i));
  out.append(buf, static_cast<std::size_t>(n) + 1);
}

void appendInt(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // For negative v, ~u is -v - 1, so -3 gives 2 and then 5. Unlike negating v, this cannot
  // overflow at the lowest int64.
  appendUint(out, v < 0 ? (~u << 1) | 1 : u << 1);
}

void appendBytes(std::string& out, std::string_view bytes) {
  appendUint(out, bytes.size());
  out.append(bytes);
}

void appendMessage(std::string& out, std::string_view body) {
  appendUint(out, body.size());
  out.append(body);
}

void RecordWriter::field(int index) {
  // last_ starts at -1, so field 0 is written as step 1 and 0 stays free for the end byte; a
  // repeated index would write that end byte.
  appendUint(out_, static_cast<std::uint64_t>(index - last_));
  last_ = index;
}

Error unexpectedEof() { return Error{"unexpected EOF", ErrorKind::UnexpectedEof}; }

Result<std::uint64_t> Decoder::readUint() {
  if (atEnd()) return std::unexpected(unexpectedEof());
  const auto first = static_cast<unsigned char>(data_[pos_++]);
  if (first < 128) return first;
  // FE is -2 as a signed char, so two bytes follow; 80 gives 128 and is refused below.
  const std::size_t n = static_cast<unsigned char>(-static_cast<signed char>(first));
  if (n > 8) return fail("invalid unsigned integer length", ErrorKind::Format);
  if (remaining() < n) {
    pos_ = data_.size();
    return std::unexpected(unexpectedEof());
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
  pos_ += n;
  return v;
}

Result<std::int64_t> Decoder::readInt() {
  auto u = readUint();
  if (!u) return std::unexpected(u.error());
  // Odd values are negative: 2(-v) - 1.
  const std::uint64_t half = *u >> 1;
  return static_cast<std::int64_t>((*u & 1) ? ~half : half);
}

Result<std::string_view> Decoder::readBytes() {
  auto len = readUint();
  if (!len) return std::unexpected(len.error());
  if (*len > remaining()) {
    pos_ = data_.size();
    return std::unexpected(unexpectedEof());
  }
  const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
  pos_ += bytes.size();
  return bytes;
}

Result<void> Decoder::require(std::uint64_t n) const {
  if (n > remaining()) return std::unexpected(unexpectedEof());
  return {};
}

Result<std::size_t> MessageReader::available(std::size_t n) {
  if (fd_ >= 0) {
    if (pos_ > 0) {  // drop consumed messages: the buffer holds at most the current one
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    while (!fdEnded_ && buffer_.size() < n) {
      const std::size_t have = buffer_.size();
      buffer_.resize(std::max(have + 4096, n));
      const ssize_t got = ::read(fd_, buffer_.data() + have, buffer_.size() - have);
      // Saved at once, since the resize below could change errno.
      const int err = errno;
      buffer_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && err == EINTR) continue;
      if (got < 0) {
        view_ = buffer_;
        return fail("read " + name_ + ": " + errnoText(err), ErrorKind::Io);
      }
      fdEnded_ = got == 0;
    }
    view_ = buffer_;
  }
  return std::min(n, view_.size() - pos_);
}

Result<MessageReader::Message> MessageReader::next() {
  auto have = available(1);
  if (!have) return std::unexpected(have.error());
  if (*have == 0) return fail("EOF", ErrorKind::Eof);
  const auto first = static_cast<unsigned char>(view_[pos_]);
  const std::size_t lengthBytes =
      first < 128 ? 1 : 1 + static_cast<unsigned char>(-static_cast<signed char>(first));
  // Nine bytes are the longest valid prefix; a first byte of 80 would ask for 129, and readUint
  // refuses it anyway.
  have = available(std::min<std::size_t>(lengthBytes, 9));
  if (!have) return std::unexpected(have.error());
  Decoder lengthDecoder(view_.substr(pos_, *have));
  auto length = lengthDecoder.readUint();
  if (!length) return std::unexpected(length.error());
  if (*length == 0) return fail("empty message", ErrorKind::Format);
  if (*length > kMaxMessageBytes) return fail("message too large", ErrorKind::Format);
  pos_ += *have - lengthDecoder.remaining();
  have = available(static_cast<std::size_t>(*length));
  if (!have) return std::unexpected(have.error());
  // A short body is returned, not refused, so the caller can still decode the fields that arrived.
  // pos_ is used only after available, which resets it to 0 for a descriptor.
  Message m{view_.substr(pos_, *have), *have < *length};
  pos_ += *have;
  return m;
}

}  // namespace kestrune::stream
