#pragma once
#include <string>
#include <string_view>

#include "util/error.hpp"

struct libdeflate_compressor;

namespace kestrune {

// Compresses whole messages into gzip members (RFC 1952 framing) in one pass over the buffer. One
// compressor is kept for all messages, so a message costs no set-up and no allocation beyond
// out's growth. Not thread-safe: one compressor per thread.
class GzipCompressor {
 public:
  // level: 1 (fastest) to 9 (smallest).
  explicit GzipCompressor(int level);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Replaces out with the gzip member of data.
  Result<void> compress(std::string_view data, std::string& out);

 private:
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace kestrune
