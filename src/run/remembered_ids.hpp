#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

// The ids of events forwarded lately, each with the second it stands for. An answer can hand out
// a hundred thousand of them: the ids lie end to end in a few large blocks and their slots in one
// array (open addressing), so remembering one costs no allocation of its own, a look-up touches
// two places in memory rather than a chain of nodes and strings, and the whole takes less memory
// than a node and a string per id would.
class RememberedIds {
 public:
  struct Entry {
    std::int64_t second = 0;
    bool outside = false;  // dated outside the window that held it (or undated)
  };

  std::optional<Entry> find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id).has_value(); }
  void set(std::string_view id, Entry entry);
  // Keeps the ids for which keep(entry) is true; the memory of the others is given back.
  template <class Keep>
  void keepOnly(Keep keep);
  std::size_t size() const { return size_; }

 private:
  // 24 bytes: where the id lies, its entry, and a tag from its hash (0: an empty slot).
  struct Slot {
    std::uint64_t where = 0;  // block << kBlockShift | offset in the block
    std::int64_t second = 0;
    std::uint32_t tag = 0;
    bool outside = false;
  };
  // Each id is stored as its length (8 bytes) and its bytes.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static constexpr int kBlockShift = 40;  // an answer, hence an id, is far below 1 TiB

  static std::string_view idIn(const std::vector<Block>& blocks, std::uint64_t where);
  std::string_view idAt(std::uint64_t where) const { return idIn(blocks_, where); }
  std::uint64_t store(std::string_view id);
  // The slot that holds id, or the empty slot where it would go.
  std::size_t slotFor(std::string_view id, std::uint64_t hash) const;
  void place(const Slot& slot);
  void grow(std::size_t capacity);
  void keepOnly(bool (*keep)(const Entry&, const void*), const void* context);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

template <class Keep>
void RememberedIds::keepOnly(Keep keep) {
  keepOnly(
      [](const Entry& e, const void* context) { return (*static_cast<const Keep*>(context))(e); },
      &keep);
}

}  // namespace kestrune
