#include "util/fixed_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace kestrune {
namespace {

constexpr unsigned kHashBits = 12;
constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kMaxMatch = 258;
constexpr std::uint32_t kWindow = 32768;

// A code as it goes into the stream: the bits in the order they are written (low bit first).
struct Code {
  std::uint32_t bits = 0;
  std::uint32_t length = 0;
};

constexpr std::uint32_t reversed(std::uint32_t code, std::uint32_t length) {
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < length; ++i) out |= ((code >> i) & 1u) << (length - 1 - i);
  return out;
}

// The fixed literal/length code: Huffman codes go into the stream from their top bit down.
constexpr Code literalCode(std::uint32_t symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr std::array<Code, 288> kLiterals = [] {
  std::array<Code, 288> table{};
  for (std::uint32_t s = 0; s < table.size(); ++s) table[s] = literalCode(s);
  return table;
}();

// Every match length, 3 to 258, as its length symbol's code followed by its extra bits.
constexpr std::array<Code, kMaxMatch + 1> kLengths = [] {
  constexpr std::uint32_t kBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::uint32_t kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<Code, kMaxMatch + 1> table{};
  for (std::uint32_t i = 0; i < std::size(kBase); ++i) {
    const Code symbol = literalCode(257 + i);
    const std::uint32_t last = i + 1 < std::size(kBase) ? kBase[i + 1] - 1 : kMaxMatch;
    for (std::uint32_t len = kBase[i]; len <= last; ++len) {
      table[len] = {symbol.bits | ((len - kBase[i]) << symbol.length), symbol.length + kExtra[i]};
    }
  }
  return table;
}();

// The 30 five-bit distance codes as they go into the stream, looked up rather than reversed bit
// by bit for every match.
constexpr std::array<std::uint32_t, 32> kDistanceCodes = [] {
  std::array<std::uint32_t, 32> table{};
  for (std::uint32_t code = 0; code < table.size(); ++code) table[code] = reversed(code, 5);
  return table;
}();

// A distance, 1 to 32768: a five-bit code, then up to 13 extra bits.
Code distanceCode(std::uint32_t distance) {
  const std::uint32_t v = distance - 1;
  if (v < 4) return {kDistanceCodes[v], 5};
  const auto top = static_cast<std::uint32_t>(std::bit_width(v)) - 1;  // 2 to 14
  const std::uint32_t extra = top - 1;
  const std::uint32_t code = 2 * top + ((v >> extra) & 1u);
  return {kDistanceCodes[code] | ((v & ((1u << extra) - 1)) << 5), 5 + extra};
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t hashOf(std::uint32_t word) { return (word * 2654435761u) >> (32 - kHashBits); }

// How far two positions agree, up to limit bytes.
std::size_t matchLength(const unsigned char* a, const unsigned char* b, std::size_t limit) {
  std::size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      n += 8;
    }
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Writes codes low bit first into a buffer with room for the worst case plus eight bytes.
class BitSink {
 public:
  explicit BitSink(unsigned char* at) : at_(at) {}

  // length: at most 32.
  void put(Code code) {
    pending_ |= std::uint64_t{code.bits} << count_;
    count_ += code.length;
    if (count_ >= 32) {
      static_assert(std::endian::native == std::endian::little);
      const auto low = static_cast<std::uint32_t>(pending_);
      std::memcpy(at_, &low, 4);  // the four bytes in stream order
      at_ += 4;
      pending_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads the last byte with zero bits; answers the end of the written bytes.
  unsigned char* finish() {
    for (; count_ > 0; count_ = count_ > 8 ? count_ - 8 : 0) {
      *at_++ = static_cast<unsigned char>(pending_);
      pending_ >>= 8;
    }
    return at_;
  }

 private:
  unsigned char* at_;
  std::uint64_t pending_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace

FixedDeflater::FixedDeflater() : table_(std::size_t{1} << kHashBits, 0), stamp_(1) {}

void FixedDeflater::deflate(std::string_view data, std::string& out) {
  // Entries below the stamp are an earlier message's; restart the stamps before they overflow.
  if (stamp_ > std::numeric_limits<std::uint32_t>::max() - kMaxInput - 1) {
    std::fill(table_.begin(), table_.end(), 0);
    stamp_ = 1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // Worst case: every byte a nine-bit literal, the block header and end code, and the slack.
  const std::size_t start = out.size();
  out.resize(start + (n * 9 + 10) / 8 + 1 + 8);
  BitSink sink(reinterpret_cast<unsigned char*>(out.data()) + start);

  sink.put({0b011, 3});  // the final block, fixed codes
  // Locals, so that the compiler need not reload them after every write through the sink.
  std::uint32_t* const table = table_.data();
  const std::uint32_t stamp = stamp_;
  std::size_t i = 0;
  if (n >= kMinMatch) {
    const std::size_t last = n - kMinMatch;  // the last position a four-byte word starts at
    while (i <= last) {
      const std::uint32_t word = load32(p + i);
      std::uint32_t& slot = table[hashOf(word)];
      const std::uint32_t candidate = slot;
      const auto here = static_cast<std::uint32_t>(stamp + i);
      slot = here;
      if (candidate < stamp || here - candidate > kWindow ||
          load32(p + (candidate - stamp)) != word) {
        sink.put(kLiterals[p[i++]]);
        continue;
      }
      const std::size_t from = candidate - stamp;
      const std::size_t length = kMinMatch + matchLength(p + from + kMinMatch, p + i + kMinMatch,
                                                         std::min(kMaxMatch, n - i) - kMinMatch);
      const Code len = kLengths[length];
      const Code dist = distanceCode(here - candidate);
      sink.put({len.bits | (dist.bits << len.length), len.length + dist.length});
      // The match's last two positions go into the table as well, so that a repeat of what
      // follows it is found; indexing every position inside it cost more than it found.
      const std::size_t end = i + length;
      for (i = std::max(i + 1, end - 2); i < end && i <= last; ++i) {
        table[hashOf(load32(p + i))] = static_cast<std::uint32_t>(stamp + i);
      }
      i = end;
    }
  }
  while (i < n) sink.put(kLiterals[p[i++]]);
  sink.put(kLiterals[256]);  // end of block

  unsigned char* end = sink.finish();
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<unsigned char*>(out.data())));
  stamp_ += static_cast<std::uint32_t>(n) + 1;
}

}  // namespace kestrune
