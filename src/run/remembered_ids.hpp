#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The ids of events forwarded lately, each with the second it stands for. An answer can hand out
// a hundred thousand of them: the ids lie end to end in one buffer and their slots in one array
// (open addressing), so remembering one costs no allocation of its own and looking one up touches
// two places in memory rather than a chain of nodes and strings.
class RememberedIds {
 public:
  struct Entry {
    std::int64_t second = 0;
    bool outside = false;  // dated outside the window that held it (or undated)
  };

  Entry* find(std::string_view id);
  bool contains(std::string_view id) const;
  void set(std::string_view id, Entry entry);
  // Keeps the ids for which keep(entry) is true; the memory of the others is given back.
  template <class Keep>
  void keepOnly(Keep keep);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty; a used slot's hash has its top bit set
    std::size_t offset = 0;  // of the id in bytes_
    std::size_t length = 0;
    Entry entry;
  };

  static std::uint64_t hashOf(std::string_view id);
  std::string_view idOf(const Slot& slot) const {
    return {bytes_.data() + slot.offset, slot.length};
  }
  // The slot that holds id, or the empty slot where it would go.
  std::size_t slotFor(std::string_view id, std::uint64_t hash) const;
  void place(const Slot& slot);
  void grow(std::size_t capacity);
  void keepOnly(bool (*keep)(const Entry&, const void*), const void* context);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::string bytes_;
  std::size_t size_ = 0;
};

template <class Keep>
void RememberedIds::keepOnly(Keep keep) {
  keepOnly(
      [](const Entry& e, const void* context) { return (*static_cast<const Keep*>(context))(e); },
      &keep);
}

}  // namespace kestrune
