#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Deflate (RFC 1951) for messages of a few KB: one final block in the fixed Huffman codes, greedy
// matches of 4 bytes or more found through a hash table that is never cleared. A general
// compressor spends most of its time on such a message clearing its match tables and building
// codes; this spends none, at the price of a somewhat larger output. Not thread-safe: one per
// thread.
class FixedDeflater {
 public:
  // Largest input taken: positions must fit the table's entries with room for the stamp.
  static constexpr std::size_t kMaxInput = std::size_t{1} << 30;

  FixedDeflater();

  // Appends the raw deflate stream of data (at most kMaxInput bytes) to out.
  void deflate(std::string_view data, std::string& out);

 private:
  // Each entry is the stamp of its message plus a position in it, so entries left by earlier
  // messages read as out of reach without clearing the table.
  std::vector<std::uint32_t> table_;
  std::uint32_t stamp_ = 0;
};

}  // namespace kestrune
