/*
 * Turns a GELF message into datagrams and passes them to a writer the caller supplies. gelfPayload
 * picks the bytes to send, and sendGelfDatagrams then writes them whole or cut into chunks under
 * one fresh id. The buffers belong to the caller, and a short write counts as a failure just as a
 * writer's error does.
 */
#include "outputs/gelf_chunks.hpp"

#include <sys/random.h>

#include <cerrno>

#include "util/append_int.hpp"
#include "util/errno_text.hpp"

namespace kestrune {
namespace {

std::string countsText(std::size_t a, std::size_t b) {
  std::string out;
  appendInt(out, a);
  out.push_back('/');
  appendInt(out, b);
  return out;
}

Result<void> sendWhole(std::string_view message, const DatagramWriter& write) {
  auto sent = write(message);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (*sent != message.size()) return fail("bad write (" + countsText(*sent, message.size()) + ")");
  return {};
}

}  // namespace

Result<GelfMessageId> randomGelfMessageId() {
  GelfMessageId id{};
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read random message id: " + errnoText(errno));
    }
    // A call may yield fewer bytes than asked for, so the next one fills in from here.
    got += static_cast<std::size_t>(n);
  }
  return id;
}

Result<std::string_view> gelfPayload(std::string_view message, GzipCompressor& gzip,
                                     std::string& compressed) {
  // The result is a view into message or compressed, so that string must stay unchanged until the
  // payload is sent.
  if (message.size() <= kGelfDatagramLimit) return message;
  if (auto done = gzip.compress(message, compressed); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::string_view(compressed);
}

Result<void> sendGelfDatagrams(std::string_view payload, std::string& buffer,
                               const DatagramWriter& write) {
  if (payload.size() <= kGelfDatagramLimit) return sendWhole(payload, write);

  // 1421 bytes give 2 chunks, of 1408 and 13 bytes; 180223 bytes still fit in 128, while 180224
  // would need 129 and are refused.
  const std::size_t count = payload.size() / kGelfChunkData + 1;
  if (count > kGelfMaxChunks) {
    std::string text = "msg too large, would need ";
    appendInt(text, count);
    return fail(text + " chunks");
  }
  auto id = randomGelfMessageId();
  if (!id) return std::unexpected(std::move(id.error()));

  buffer.assign("\x1e\x0f", 2);
  buffer.append(reinterpret_cast<const char*>(id->data()), id->size());
  buffer.push_back('\0');
  buffer.push_back(static_cast<char>(count));
  for (std::size_t seq = 0; seq < count; ++seq) {
    // Drops the previous chunk's data and keeps the 12 header bytes, of which only the sequence
    // number at index 10 changes.
    buffer.resize(kGelfChunkHeader);
    buffer[10] = static_cast<char>(seq);
    // The offset never passes the payload's end, so substr cannot throw; exactly at the end it
    // yields nothing.
    buffer.append(payload.substr(seq * kGelfChunkData, kGelfChunkData));
    auto sent = write(buffer);
    if (!sent) {
      return fail("Write (chunk " + countsText(seq, count) + "): " + sent.error().message,
                  sent.error().kind);
    }
    if (*sent != buffer.size()) {
      return fail("Write len: (chunk " + countsText(seq, count) + ") (" +
                  countsText(*sent, buffer.size()) + ")");
    }
  }
  return {};
}

}  // namespace kestrune
