/*
 * Builds a Slack message from an event and its field map, and writes such messages as JSON.
 * slackEventMessage uses up the map, moving its texts into one attachment, and appendSlackJson
 * later writes the payload through writeAttachment. Texts stay raw in the structs and are escaped
 * for Slack only while being written, so escaping happens once.
 */
#include "render/slack.hpp"

#include <type_traits>
#include <variant>

#include "json/json_writer.hpp"
#include "render/console_addresses.hpp"
#include "util/append_int.hpp"
#include "util/rfc3339.hpp"
#include "util/time_format.hpp"

namespace kestrune {
namespace {

void writeAttachment(JsonWriter& w, const SlackAttachment& a) {
  // An empty member is left out altogether. This variant writes the value without Slack's escapes
  // and serves the author and link members; optionalText is for the title and text.
  auto optional = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.key(key).string(v);
  };
  auto optionalText = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.key(key).string(slackEscaped(v));
  };
  w.beginObject();
  w.key("fallback").string(slackEscaped(a.fallback));
  // Written even when empty, which is what severityColor gives for a severity outside 1 to 10.
  w.key("color").string(a.color);
  optional("author_name", a.author_name);
  optional("author_link", a.author_link);
  optionalText("title", a.title);
  optional("title_link", a.title_link);
  optionalText("text", a.text);
  if (!a.fields.empty()) {
    w.key("fields").beginArray();
    for (const SlackField& f : a.fields) {
      w.beginObject();
      w.key("title").string(f.title);
      w.key("value").string(slackEscaped(f.value));
      // Was set from the raw value, before escaping: "<a>" counts as 3 bytes although it is
      // written as the 9 characters "&lt;a&gt;".
      w.key("short").boolean(f.is_short);
      w.endObject();
    }
    w.endArray();
  }
  w.key("image_url").string("");
  w.key("ThumbURL").string("");
  w.key("footer").string("");
  w.key("footer_icon").string("");
  if (a.ts != 0) w.key("ts").integer(a.ts);
  w.endObject();
}

// Takes the string out of a text value without copying it, leaving the map entry with unspecified
// contents; other types are formatted into a new string.
std::string fieldText(FieldValue&& value) {
  if (auto* s = std::get_if<std::string>(&value)) return std::move(*s);
  std::string out;
  appendFieldText(out, value);
  return out;
}

}  // namespace

// Looks at each input character once, so the "&" of an inserted "&lt;" is not escaped again. A
// second pass over the result would turn it into "&amp;lt;", so callers must pass raw text.
std::string slackEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void appendSlackJson(std::string& out, const SlackPayload& p) {
  JsonWriter w(out);
  w.beginObject();
  if (!p.channel.empty()) w.key("channel").string(p.channel);
  if (!p.attachments.empty()) {
    w.key("attachments").beginArray();
    for (const SlackAttachment& a : p.attachments) writeAttachment(w, a);
    w.endArray();
  }
  w.key("as_user").boolean(false);
  if (!p.icon_emoji.empty()) w.key("icon_emoji").string(p.icon_emoji);
  w.endObject();
}

std::string slackJson(const SlackPayload& payload) {
  std::string out;
  // Only a size estimate, taken from the first attachment; the test keeps attachments[0] from
  // being read when there is none. With 42 fields it reserves 256 + 64 * 42 = 2944 bytes.
  out.reserve(256 + 64 * (payload.attachments.empty() ? 0 : payload.attachments[0].fields.size()));
  appendSlackJson(out, payload);
  return out;
}

void appendFieldText(std::string& out, const FieldValue& value) {
  // The branches compare exact types, so a bool is written as a word and not as 1 or 0. The last
  // branch takes whatever alternative is left, so a type added to FieldValue needs a branch of its
  // own before it.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          out += v.message;
        } else {
          appendTimeText(out, v);
        }
      },
      value);
}

SlackPayload slackEventMessage(const Event& event, Fields&& fields, std::string channel,
                               std::string emoji) {
  SlackAttachment a;
  a.fallback = event.Summary;
  a.color = severityColor(event.Severity);
  a.author_name = "Quillon";
  a.author_link = ConsoleHomeURL;
  a.title = event.Detail;
  // Must come before the loop below, which moves texts out of the map. Without an "id" entry
  // title_link stays empty and is not written.
  if (const FieldValue* link = fields.find("id")) appendFieldText(a.title_link, *link);
  // An unparsable time leaves "ts" out rather than dating the message in year 1.
  if (const Result<TimeValue> when = parseRfc3339(event.Timestamp)) a.ts = when->unix_seconds;

  a.fields.reserve(fields.size());
  for (auto& [key, value] : fields) {
    // These three are already carried by title_link, ts and title.
    if (key == "id" || key == "timestamp" || key == "detail") continue;
    a.fields.push_back(slackField(std::move(key), fieldText(std::move(value))));
  }

  SlackPayload p;
  p.channel = std::move(channel);
  p.icon_emoji = std::move(emoji);
  p.attachments.push_back(std::move(a));
  return p;
}

}  // namespace kestrune
