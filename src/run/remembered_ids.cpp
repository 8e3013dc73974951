#include "run/remembered_ids.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace kestrune {
namespace {

// Ids are gathered in blocks of this size; a longer id gets a block of its own.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

std::uint64_t hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Never 0, which marks an empty slot. The slot is picked by the tag's upper 31 bits, so a growing
// table places its slots again without hashing an id or reading one.
std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1; }
std::size_t homeOf(std::uint32_t tag) { return tag >> 1; }

}  // namespace

std::string_view RememberedIds::idIn(const std::vector<Block>& blocks, std::uint64_t where) {
  const Block& block = blocks[where >> kBlockShift];
  const char* at = block.bytes.get() + (where & ((std::uint64_t{1} << kBlockShift) - 1));
  std::uint64_t length = 0;
  std::memcpy(&length, at, sizeof length);
  return {at + sizeof length, length};
}

std::uint64_t RememberedIds::store(std::string_view id) {
  const std::uint64_t length = id.size();
  const std::size_t need = sizeof length + id.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < need) {
    const std::size_t capacity = std::max(kBlockBytes, need);
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.size;
  std::memcpy(at, &length, sizeof length);
  std::memcpy(at + sizeof length, id.data(), id.size());
  const std::uint64_t where = (std::uint64_t{blocks_.size() - 1} << kBlockShift) | block.size;
  block.size += need;
  return where;
}

std::size_t RememberedIds::slotFor(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t i = homeOf(tag) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == 0 || (s.tag == tag && idAt(s.where) == id)) return i;
  }
}

std::optional<RememberedIds::Entry> RememberedIds::find(std::string_view id) const {
  if (size_ == 0) return std::nullopt;
  const Slot& s = slots_[slotFor(id, hashOf(id))];
  if (s.tag == 0) return std::nullopt;
  return Entry{s.second, s.outside};
}

void RememberedIds::set(std::string_view id, Entry entry) {
  // At most three slots in four used, so that a search meets an empty slot soon.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const std::uint64_t hash = hashOf(id);
  Slot& s = slots_[slotFor(id, hash)];
  if (s.tag == 0) {
    s.where = store(id);
    s.tag = tagOf(hash);
    ++size_;
  }
  s.second = entry.second;
  s.outside = entry.outside;
}

// The ids are distinct: a slot is placed without comparing them.
void RememberedIds::place(const Slot& slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = homeOf(slot.tag) & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void RememberedIds::grow(std::size_t capacity) {
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& s : old)
    if (s.tag != 0) place(s);
}

void RememberedIds::keepOnly(bool (*keep)(const Entry&, const void*), const void* context) {
  std::size_t kept = 0;
  for (const Slot& s : slots_)
    if (s.tag != 0 && keep(Entry{s.second, s.outside}, context)) ++kept;
  if (kept == size_) return;
  std::size_t capacity = 0;
  if (kept > 0) {
    capacity = 16;
    while (capacity * 3 < (kept + 1) * 4) capacity *= 2;
  }
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::vector<Block> oldBlocks = std::exchange(blocks_, std::vector<Block>());
  size_ = kept;
  for (const Slot& from : old) {
    if (from.tag == 0 || !keep(Entry{from.second, from.outside}, context)) continue;
    const std::string_view id = idIn(oldBlocks, from.where);
    Slot moved = from;
    moved.where = store(id);
    place(moved);
  }
}

}  // namespace kestrune
