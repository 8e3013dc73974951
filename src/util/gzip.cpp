#include "util/gzip.hpp"

#include <libdeflate.h>

namespace kestrune {

GzipCompressor::GzipCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

GzipCompressor::~GzipCompressor() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

Result<void> GzipCompressor::compress(std::string_view data, std::string& out) {
  if (!compressor_) return fail("gzip: compressor could not be set up");

  // The bound covers the worst case, header and trailer included, so one call finishes.
  out.resize(libdeflate_gzip_compress_bound(compressor_, data.size()));
  const std::size_t written =
      libdeflate_gzip_compress(compressor_, data.data(), data.size(), out.data(), out.size());
  if (written == 0) {
    out.clear();
    return fail("gzip: compressed message does not fit its bound");
  }
  out.resize(written);
  return {};
}

}  // namespace kestrune
