#include "util/gzip.hpp"

#include <limits>

namespace kestrune {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr int kMemLevel = 8;

std::string zlibText(const z_stream& stream, int rc) {
  if (stream.msg) return stream.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

GzipCompressor::GzipCompressor(int level) {
  ready_ = deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipCompressor::~GzipCompressor() {
  if (ready_) deflateEnd(&stream_);
}

Result<void> GzipCompressor::compress(std::string_view data, std::string& out) {
  if (!ready_) return fail("gzip: compressor could not be set up");
  if (data.size() > std::numeric_limits<uInt>::max()) return fail("gzip: message too large");
  if (const int rc = deflateReset(&stream_); rc != Z_OK)
    return fail("gzip: " + zlibText(stream_, rc));

  // The bound covers the worst case, header and trailer included, so one call finishes.
  const auto bound = deflateBound(&stream_, static_cast<uLong>(data.size()));
  out.resize(bound);
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  stream_.next_out = reinterpret_cast<Bytef*>(out.data());
  stream_.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream_, Z_FINISH);
  if (rc != Z_STREAM_END) {
    out.clear();
    return fail("gzip: " + zlibText(stream_, rc));
  }
  out.resize(out.size() - stream_.avail_out);
  return {};
}

}  // namespace kestrune
