#pragma once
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

  void collect(const Record& record, bool with_type);
  void sortMembers();

  std::vector<Member> members_;
  std::string time_;
  std::string scratch_;
  // Every event carries the same keys in the same order: the order found for the last key
  // sequence is kept and reused while the keys stay the same.
  std::vector<std::string> last_keys_;
  std::vector<std::uint32_t> last_order_;
  std::vector<Member> sorted_;
};

}  // namespace kestrune
