#include "run/remembered_ids.hpp"

#include <functional>
#include <utility>

namespace kestrune {
namespace {

constexpr std::uint64_t kUsed = std::uint64_t{1} << 63;

}  // namespace

std::uint64_t RememberedIds::hashOf(std::string_view id) {
  return std::hash<std::string_view>{}(id) | kUsed;
}

std::size_t RememberedIds::slotFor(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0 || (s.hash == hash && idOf(s) == id)) return i;
  }
}

RememberedIds::Entry* RememberedIds::find(std::string_view id) {
  if (size_ == 0) return nullptr;
  Slot& s = slots_[slotFor(id, hashOf(id))];
  return s.hash != 0 ? &s.entry : nullptr;
}

bool RememberedIds::contains(std::string_view id) const {
  return size_ != 0 && slots_[slotFor(id, hashOf(id))].hash != 0;
}

void RememberedIds::set(std::string_view id, Entry entry) {
  // At most three slots in four used, so that a search meets an empty slot soon.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const std::uint64_t hash = hashOf(id);
  Slot& s = slots_[slotFor(id, hash)];
  if (s.hash == 0) {
    s.hash = hash;
    s.offset = bytes_.size();
    s.length = id.size();
    bytes_.append(id);
    ++size_;
  }
  s.entry = entry;
}

// The ids are distinct: a slot is placed without comparing them.
void RememberedIds::place(const Slot& slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.hash & mask;
  while (slots_[i].hash != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void RememberedIds::grow(std::size_t capacity) {
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& s : old)
    if (s.hash != 0) place(s);
}

void RememberedIds::keepOnly(bool (*keep)(const Entry&, const void*), const void* context) {
  std::size_t kept = 0;
  std::size_t keptBytes = 0;
  for (const Slot& s : slots_) {
    if (s.hash != 0 && keep(s.entry, context)) {
      ++kept;
      keptBytes += s.length;
    }
  }
  if (kept == size_) return;
  std::size_t capacity = 0;
  if (kept > 0) {
    capacity = 16;
    while (capacity * 3 < (kept + 1) * 4) capacity *= 2;
  }
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::string oldBytes = std::exchange(bytes_, std::string());
  bytes_.reserve(keptBytes);
  size_ = kept;
  for (const Slot& from : old) {
    if (from.hash == 0 || !keep(from.entry, context)) continue;
    Slot moved = from;
    moved.offset = bytes_.size();
    bytes_.append(oldBytes, from.offset, from.length);
    place(moved);
  }
}

}  // namespace kestrune
