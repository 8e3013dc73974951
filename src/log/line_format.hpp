#pragma once
#include <string>

#include "log/record.hpp"

namespace kestrune {

// Settings of the text line format.
struct TextSettings {
  bool colors_on_terminal = true;  // console line format when the output is a terminal
  bool timestamp = true;           // "time" pair first
  bool sorted = true;              // fields by key, byte by byte; else insertion order
  bool quote_empty = false;        // empty values as "" rather than nothing

  static TextSettings defaults() { return {}; }
  static TextSettings eventLog() { return {false, false, false, true}; }
};

// Each appends one whole line, line feed included, to out. After the first few calls they
// allocate nothing beyond out's own growth.

// key=value pairs: time (when on), level, msg (when not empty), then the fields.
void formatText(const Record& record, const TextSettings& settings, std::string& out);
// Coloured level, seconds since start, padded message, coloured sorted fields.
void formatConsole(const Record& record, std::string& out);
// One compact JSON object, members in key order, then a line feed.
void formatJson(const Record& record, std::string& out);

}  // namespace kestrune
