#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/time_value.hpp"

namespace kestrune {

// The value of one field of a log record. Integers and booleans keep their kind all the way to the
// outputs, so JSON outputs write them as numbers and booleans.
using FieldValue = std::variant<std::string, std::int64_t, bool, Error, TimeValue>;

// A record's fields: a small flat list of (key, value) with unique keys, in insertion order.
// An event carries 45 to 47 of them; a linear scan beats hashing at that size.
class Fields {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  Fields() = default;
  Fields(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) set(k, v);
  }

  // Sets key to value, replacing an earlier value of the same key in place.
  void set(std::string_view key, FieldValue value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::string(key), std::move(value));
  }
  const FieldValue* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestrune
