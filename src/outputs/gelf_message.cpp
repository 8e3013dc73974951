#include "outputs/gelf_message.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "json/json_writer.hpp"
#include "log/value_text.hpp"
#include "util/append_int.hpp"
#include "util/time_format.hpp"
#include "util/unicode_space.hpp"

namespace kestrune {
namespace {

// Length of the white-space character that ends text, 0 when there is none.
std::size_t spaceAtEnd(std::string_view text) {
  std::size_t start = text.size();
  // Back over at most three continuation bytes to where the last character starts.
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == text.size()) return 0;
  const std::size_t n = unicodeSpaceLength(text, start);
  return start + n == text.size() ? n : 0;
}

// A source path the same in every build: the compiler may have been handed paths relative to
// the build folder ("../src/run/poller.cpp", as ccache with a base folder does).
std::string_view stableSourcePath(std::string_view file) {
  for (;;) {
    if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else {
      return file;
    }
  }
}

}  // namespace

std::string_view trimGelfMessage(std::string_view message) {
  while (!message.empty()) {
    const std::size_t n = unicodeSpaceLength(message, 0);
    if (n == 0) break;
    message.remove_prefix(n);
  }
  while (const std::size_t n = spaceAtEnd(message)) message.remove_suffix(n);
  return message;
}

int gelfLevel(Level level) {
  const auto n = static_cast<std::uint32_t>(level);
  return static_cast<int>(n <= 3 ? n + 1 : n + 2);
}

void appendGelfTimestamp(std::string& out, const TimeValue& time) {
  std::int64_t millis = time.unix_seconds * 1000 + time.nanos / 1'000'000;
  if (millis < 0) {
    out.push_back('-');
    millis = -millis;
  }
  appendInt(out, millis / 1000);
  int fraction = static_cast<int>(millis % 1000);
  if (fraction == 0) return;
  char digits[4] = {'.', static_cast<char>('0' + fraction / 100),
                    static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10)};
  std::size_t len = 4;
  while (digits[len - 1] == '0') --len;
  out.append(digits, len);
}

GelfFormatter::GelfFormatter(std::string_view host, Fields extra) : extra_(std::move(extra)) {
  head_ = R"({"version":"1.1","host":)";
  appendJsonString(head_, host);
}

void GelfFormatter::render(const Record& record, GelfDraft& out) {
  std::string& json = out.json;
  json.assign(head_);

  const std::string_view message = trimGelfMessage(record.message);
  const std::size_t line_feed = message.find('\n');
  json.append(R"(,"short_message":)");
  const std::string_view short_message = message.substr(0, line_feed);
  appendJsonString(json, short_message.empty() ? kGelfBlankMessage : short_message);
  json.append(R"(,"full_message":)");
  appendJsonString(json, line_feed == std::string_view::npos ? std::string_view{} : message);
  json.append(R"(,"timestamp":)");
  out.timestamp_at = json.size();

  json.append(R"(,"level":)");
  appendInt(json, gelfLevel(record.level));
  json.append(R"(,"facility":"","file":)");
  const std::string_view file = stableSourcePath(record.location.file_name());
  appendJsonString(json, file.empty() ? "???" : file);
  json.append(R"(,"line":)");
  appendInt(json, file.empty() ? 0u : record.location.line());

  const JsonLayout& layout = layouts_.get(
      record.fields, [this](const Fields& fields, JsonLayout& added) { layOut(fields, added); });
  appendLaidOutJson(json, layout, record.fields, extra_, {});
  json.push_back('}');
}

void GelfFormatter::layOut(const Fields& fields, JsonLayout& layout) {
  // Ranks among members of one key: a record's field hides an extra field and the link's copy.
  enum Rank : std::uint8_t { kExtra, kCopy, kField };
  members_.clear();
  std::uint32_t source = 0;
  for (const auto& entry : fields) {
    // Graylog drops "_id": the console link goes again under a name it keeps.
    if (entry.first == "id") members_.push_back({kGelfEventIdKey, source, kCopy});
    members_.push_back({entry.first, source++, kField});
  }
  for (const auto& entry : extra_) members_.push_back({entry.first, source++, kExtra});
  layOutJson(members_, ",", "_", layout);
}

void completeGelf(const GelfDraft& draft, const TimeValue& sent, std::string& out) {
  const std::string_view json = draft.json;
  out.assign(json.substr(0, draft.timestamp_at));
  appendGelfTimestamp(out, sent);
  out.append(json.substr(draft.timestamp_at));
}

}  // namespace kestrune
