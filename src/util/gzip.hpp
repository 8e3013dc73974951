#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fixed_deflate.hpp"

struct libdeflate_compressor;

namespace kestrune {

// Compresses whole messages into gzip members (RFC 1952 framing) in one pass over the buffer. One
// compressor is kept for all messages, so a message costs no set-up and no allocation beyond
// out's growth. Not thread-safe: one compressor per thread.
class GzipCompressor {
 public:
  // Up to this size a message is deflated in the fixed codes: a general compressor's set-up
  // costs several times the whole work there, and the output is only somewhat larger.
  static constexpr std::size_t kFixedCodesUpTo = 8192;

  // level: 1 (fastest) to 9 (smallest), for messages above kFixedCodesUpTo.
  explicit GzipCompressor(int level);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Replaces out with the gzip member of data.
  Result<void> compress(std::string_view data, std::string& out);

 private:
  void compressSmall(std::string_view data, std::string& out);

  libdeflate_compressor* compressor_ = nullptr;
  FixedDeflater fixed_;
};

}  // namespace kestrune
