#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/record.hpp"

namespace kestrune {

// Builds the JSON line a Logstash input receives for one record: the record's fields, "@version"
// "1", "@timestamp" (RFC 3339), "message", "level" and "type" (the application name, left out
// when empty), in ascending key order, byte by byte, compact, ending in a line feed. A field named
// "message", "level" or "type" (the last only when "type" is sent) moves to "fields.<key>"; one
// named "@version" or "@timestamp" gives way to the fixed member.
//
// One builder is reused for every record: after the first few lines it allocates nothing beyond
// the growth of the caller's buffer. Not safe for concurrent use.
class LogstashMessage {
 public:
  // Replaces out with the record's line.
  void build(const Record& record, std::string_view app_name, std::string& out);

 private:
  struct Member {
    std::string_view key;
    const FieldValue* value;  // null for a fixed member, whose value is text
    std::string_view text;
  };

  // Events carry one of a few key sequences (an access point event has two keys more), always
  // in the same order: the sorted order of the last few sequences is kept and reused, with each
  // member's key already written as JSON.
  struct KnownOrder {
    std::vector<std::string> keys;      // as collected
    std::vector<std::uint32_t> order;   // indexes into the collected members, sorted by key
    std::vector<std::string> prefixes;  // per sorted member: "{" or ",", the key, ":"
  };

  void collect(const Record& record, bool with_type);
  const KnownOrder& knownOrder();

  std::vector<Member> members_;
  std::string time_;
  std::string scratch_;
  static constexpr std::size_t kKnownOrders = 4;
  std::array<KnownOrder, kKnownOrders> known_;
  std::size_t next_known_ = 0;  // the entry replaced next
};

}  // namespace kestrune
