#pragma once
#include <cstddef>
#include <string_view>

namespace kestrune {

// The memory an API answer is received into and decoded from, where it landed.
//
// The address space for the largest answer allowed is set aside once (nothing of it is resident
// yet) and made usable piece by piece as the answer arrives, so the body never moves: no copy
// into a larger buffer, and never the old and the new buffer resident at once, whatever the
// answer's size or compression.
//
// A large span is backed by huge pages, made resident a few MiB ahead of the body as it arrives.
//
// Past the body there are always kPadding readable bytes, for readers that scan in blocks.
class AnswerBuffer {
 public:
  static constexpr std::size_t kPadding = 64;

  AnswerBuffer() = default;
  ~AnswerBuffer();
  AnswerBuffer(AnswerBuffer&& other) noexcept;
  AnswerBuffer& operator=(AnswerBuffer&& other) noexcept;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  // Sets aside room for a body of up to limit bytes; the content is dropped. Keeps the span it has
  // when that is large enough. False when the address space cannot be had.
  bool setLimit(std::size_t limit);
  std::size_t limit() const { return limit_; }

  // Makes room for bytes of body (within the limit) before they arrive; false when that cannot be
  // had. Never needed for correctness: append makes room too.
  bool reserve(std::size_t bytes);
  // Adds n bytes; false, and nothing added, when they would pass the limit or memory ran out.
  bool append(const char* data, std::size_t n);
  void clear() { size_ = 0; }

  const char* data() const { return base_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes usable now without asking the kernel, padding included.
  std::size_t committed() const { return committed_; }
  std::string_view view() const { return {base_ ? base_ : "", size_}; }

 private:
  void release();
  void fillAhead(std::size_t end);

  char* base_ = nullptr;
  std::size_t span_ = 0;       // address space set aside
  std::size_t committed_ = 0;  // of it, usable
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
  std::size_t filled_ = 0;  // of committed, made resident ahead of the body
  bool fill_works_ = true;
};

}  // namespace kestrune
