#include "api/answer_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kestrune {
namespace {

// The kernel's huge page on x86-64 and arm64 (4 KiB base pages).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The most address space one answer sets aside: a limit above it (a setting meant as "no limit")
// must not make every call fail for want of address space.
constexpr std::size_t kMaxSpan = std::size_t{64} << 30;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t roundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// How far ahead of the body memory is made resident: all that a lying length or a stalled answer
// can cost beyond the bytes that came.
constexpr std::size_t kFillAhead = std::size_t{4} << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// Address space of span bytes, not yet usable (it counts against no memory limit), aligned to a
// huge page when it is large enough to hold one.
char* setAside(std::size_t span) {
  const bool huge = span >= kHugePage;
  const std::size_t mapped = huge ? span + kHugePage : span;
  void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  if (!huge) return start;
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* aligned = start + (roundUp(address, kHugePage) - address);
  if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
  if (char* end = start + mapped; end > aligned + span)
    munmap(aligned + span, static_cast<std::size_t>(end - (aligned + span)));
  // Huge pages, made resident ahead of the body in steps (AnswerBuffer::append): on a virtual
  // machine a page fault is an exit to the host. Measured on 138 MiB: first touched page by page
  // 0.34-0.44 s of CPU, huge pages faulted one by one 0.18-0.29 s, huge pages made resident ahead
  // 0.01-0.02 s. Ignored where the kernel offers no huge pages.
  madvise(aligned, span, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

AnswerBuffer::~AnswerBuffer() { release(); }

AnswerBuffer::AnswerBuffer(AnswerBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      span_(std::exchange(other.span_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      size_(std::exchange(other.size_, 0)),
      limit_(std::exchange(other.limit_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      fill_works_(other.fill_works_) {}

AnswerBuffer& AnswerBuffer::operator=(AnswerBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    span_ = std::exchange(other.span_, 0);
    committed_ = std::exchange(other.committed_, 0);
    size_ = std::exchange(other.size_, 0);
    limit_ = std::exchange(other.limit_, 0);
    filled_ = std::exchange(other.filled_, 0);
    fill_works_ = other.fill_works_;
  }
  return *this;
}

void AnswerBuffer::release() {
  if (base_) munmap(base_, span_);
  base_ = nullptr;
  span_ = committed_ = size_ = limit_ = filled_ = 0;
}

bool AnswerBuffer::setLimit(std::size_t limit) {
  const std::size_t span = roundUp(std::min(limit, kMaxSpan) + kPadding, pageSize());
  size_ = 0;
  if (base_ && span_ >= span) {
    limit_ = limit;
    return true;
  }
  release();
  base_ = setAside(span);
  if (!base_) return false;
  span_ = span;
  limit_ = limit;
  return true;
}

bool AnswerBuffer::reserve(std::size_t bytes) {
  if (bytes > limit_) bytes = limit_;
  const std::size_t wanted = bytes + kPadding;
  if (wanted <= committed_) return true;
  if (wanted > span_) return false;
  // Doubling keeps the calls few; what is made usable but never written costs no memory. Whole
  // huge pages, so that none straddles the usable end and falls back to small pages.
  const std::size_t unit = span_ >= kHugePage ? kHugePage : pageSize();
  const std::size_t grown = std::min(span_, std::max(roundUp(wanted, unit), committed_ * 2));
  if (mprotect(base_ + committed_, grown - committed_, PROT_READ | PROT_WRITE) != 0) return false;
  committed_ = grown;
  return true;
}

// Makes the pages up to a step past `end` resident in one call, rather than one fault each as the
// body is copied in. Only a span of huge pages is filled; a kernel without the call, or short of
// memory, leaves the faults to the copy.
void AnswerBuffer::fillAhead(std::size_t end) {
  if (span_ < kHugePage || !fill_works_) {
    filled_ = committed_;
    return;
  }
  const std::size_t to = std::min(committed_, roundUp(end, kHugePage) + kFillAhead);
  if (to > filled_ && madvise(base_ + filled_, to - filled_, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    fill_works_ = false;
  }
  filled_ = std::max(filled_, to);
}

bool AnswerBuffer::append(const char* data, std::size_t n) {
  if (n > limit_ - size_) return false;
  if (size_ + n + kPadding > committed_ && !reserve(size_ + n)) return false;
  if (size_ + n > filled_) fillAhead(size_ + n);
  std::copy_n(data, n, base_ + size_);
  size_ += n;
  return true;
}

}  // namespace kestrune
