#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/gzip.hpp"

namespace kestrune {

// A GELF payload (plain JSON or gzip) up to this size goes as one datagram; a larger one in chunks.
inline constexpr std::size_t kGelfDatagramLimit = 1420;
// Chunk header: magic 0x1e 0x0f, 8-byte message id, sequence number, sequence count.
inline constexpr std::size_t kGelfChunkHeader = 12;
inline constexpr std::size_t kGelfChunkData = kGelfDatagramLimit - kGelfChunkHeader;  // 1408
// Receivers keep at most this many chunks of one message and silently drop larger messages.
inline constexpr std::size_t kGelfMaxChunks = 128;

using GelfMessageId = std::array<unsigned char, 8>;

// Sends one datagram and answers the bytes the system took, or the network error.
using DatagramWriter = std::function<Result<std::size_t>(std::string_view datagram)>;

// Sends a payload (plain JSON or gzip): whole when it fits in one datagram, otherwise as
// (size / 1408) + 1 chunks sharing one random message id, chunk n carrying the bytes from
// n * 1408 on (a size that is a multiple of 1408 ends with a header-only chunk). More than 128
// chunks are refused before anything is sent. The first failing datagram ends the message.
// `buffer` is reused for the chunks.
Result<void> sendGelfDatagrams(std::string_view payload, std::string& buffer,
                               const DatagramWriter& write);

// What goes on the wire for a message: the JSON itself when it fits in one datagram (a GELF input
// tells plain JSON from gzip by its first byte), otherwise its gzip member, made in `compressed`.
Result<std::string_view> gelfPayload(std::string_view message, GzipCompressor& gzip,
                                     std::string& compressed);

// Eight bytes from the system's secure random source.
Result<GelfMessageId> randomGelfMessageId();

}  // namespace kestrune
