/*
 * Builds gzip members along one of two paths chosen by message size. Up to kFixedCodesUpTo bytes,
 * the header and trailer are written here around FixedDeflater's stream; above it, libdeflate
 * writes the whole member.
 */
#include "util/gzip.hpp"

#include <libdeflate.h>

#include <cstdint>

namespace kestrune {
namespace {

// Magic, deflate, no flags, no time, "fastest" (XFL 4), system unknown.
constexpr char kGzipHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 4, '\xff'};

void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

GzipCompressor::GzipCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

GzipCompressor::~GzipCompressor() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

Result<void> GzipCompressor::compress(std::string_view data, std::string& out) {
  if (data.size() <= kFixedCodesUpTo) {
    compressSmall(data, out);
    return {};
  }
  // A failed allocation in the constructor surfaces only here, so small messages still compress
  // without libdeflate's compressor.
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

void GzipCompressor::compressSmall(std::string_view data, std::string& out) {
  // assign drops out's old content; the steps after it append, so their order is the member's
  // layout.
  out.assign(kGzipHeader, sizeof kGzipHeader);
  fixed_.deflate(data, out);
  // The trailer covers the uncompressed data: its CRC-32, then its length.
  appendLittleEndian32(out, libdeflate_crc32(0, data.data(), data.size()));
  appendLittleEndian32(out, static_cast<std::uint32_t>(data.size()));
}

}  // namespace kestrune
