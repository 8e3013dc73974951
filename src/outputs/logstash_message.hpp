#pragma once
#include <string>
#include <string_view>

#include "log/json_layout.hpp"
#include "log/record.hpp"

namespace kestrune {

// Builds the JSON line a Logstash input receives for one record: the record's fields, "@version"
// "1", "@timestamp" (RFC 3339), "message", "level" and "type" (the application name, left out
// when empty), in ascending key order, byte by byte, compact, ending in a line feed. A field named
// "message", "level" or "type" (the last only when "type" is sent) moves to "fields.<key>"; one
// named "@version" or "@timestamp" gives way to the fixed member.
//
// One builder is reused for every record: it lays out each key set once and after the first few
// lines allocates nothing beyond the growth of the caller's buffer. Not safe for concurrent use.
class LogstashMessage {
 public:
  // Replaces out with the record's line.
  void build(const Record& record, std::string_view app_name, std::string& out);

 private:
  void layOut(const Fields& fields, bool with_type, JsonLayout& layout);

  JsonLayouts layouts_;
  bool layouts_with_type_ = false;  // whether the kept layouts have "type"
  std::vector<JsonMember> members_;
  std::string time_;
};

}  // namespace kestrune
