#include "outputs/logstash_message.hpp"

#include <algorithm>
#include <variant>

#include "log/level.hpp"
#include "util/append_int.hpp"
#include "util/json_writer.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

// Field keys that a fixed member would hide, and where such a field goes instead.
struct Move {
  std::string_view key;
  std::string_view moved_to;
};
constexpr Move kMoves[] = {
    {"message", "fields.message"}, {"level", "fields.level"}, {"type", "fields.type"}};

bool isFixedOnly(std::string_view key) { return key == "@version" || key == "@timestamp"; }

}  // namespace

void LogstashMessage::collect(const Record& record, bool with_type) {
  members_.clear();
  const std::size_t moves = with_type ? std::size(kMoves) : std::size(kMoves) - 1;
  for (const auto& [key, value] : record.fields) {
    std::string_view shown = key;
    bool hidden = isFixedOnly(key);
    // Only keys starting with 'm', 'l', 't' or 'f' can be moved or be hidden by a moved field.
    const char first = key.empty() ? '\0' : key[0];
    if (first == 'm' || first == 'l' || first == 't' || first == 'f') {
      for (std::size_t m = 0; m < moves; ++m) {
        if (key == kMoves[m].key) shown = kMoves[m].moved_to;
        // A moved field wins over one that already carries its new name.
        if (key == kMoves[m].moved_to && record.fields.find(kMoves[m].key)) hidden = true;
      }
    }
    if (!hidden) members_.push_back({shown, &value, {}});
  }
  members_.push_back({"@timestamp", nullptr, time_});
  members_.push_back({"@version", nullptr, "1"});
  members_.push_back({"level", nullptr, levelName(record.level)});
  members_.push_back({"message", nullptr, record.message});
  if (with_type) members_.push_back({"type", nullptr, {}});  // text filled in by build()
}

const LogstashMessage::KnownOrder& LogstashMessage::knownOrder() {
  const auto sameKeys = [&](const KnownOrder& known) {
    if (known.keys.size() != members_.size()) return false;
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (known.keys[i] != members_[i].key) return false;
    return true;
  };
  for (const KnownOrder& known : known_)
    if (sameKeys(known)) return known;

  KnownOrder& slot = known_[next_known_];
  next_known_ = (next_known_ + 1) % kKnownOrders;
  slot.keys.resize(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) slot.keys[i].assign(members_[i].key);
  slot.order.resize(members_.size());
  for (std::uint32_t i = 0; i < slot.order.size(); ++i) slot.order[i] = i;
  std::sort(slot.order.begin(), slot.order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return members_[a].key < members_[b].key; });
  slot.prefixes.resize(members_.size());
  for (std::size_t i = 0; i < slot.order.size(); ++i) {
    std::string& prefix = slot.prefixes[i];
    prefix.clear();
    prefix.push_back(i == 0 ? '{' : ',');
    appendJsonString(prefix, members_[slot.order[i]].key);
    prefix.push_back(':');
  }
  return slot;
}

void LogstashMessage::build(const Record& record, std::string_view app_name, std::string& out) {
  time_.clear();
  appendRfc3339(time_, record.time);
  const bool with_type = !app_name.empty();
  collect(record, with_type);
  if (with_type) members_.back().text = app_name;
  const KnownOrder& sorted = knownOrder();

  out.clear();
  for (std::size_t i = 0; i < sorted.order.size(); ++i) {
    out.append(sorted.prefixes[i]);
    const Member& m = members_[sorted.order[i]];
    if (!m.value) {
      appendJsonString(out, m.text);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            appendJsonString(out, v);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            appendInt(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out.append(v ? "true" : "false");
          } else if constexpr (std::is_same_v<V, Error>) {
            appendJsonString(out, v.message);
          } else {
            scratch_.clear();
            appendRfc3339(scratch_, v);
            appendJsonString(out, scratch_);
          }
        },
        *m.value);
  }
  out.append("}\n");
}

}  // namespace kestrune
