#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "log/fields.hpp"

namespace kestrune {

// The colour of the most severe events and records: Slack knows no colour named "panic" (it would
// show its default grey), and this red stands apart from "danger".
inline constexpr std::string_view kSlackPanicColor = "#FF0000";

// Slack attachment colour by event severity (index); severities outside 1 to 10 have none.
inline constexpr std::array<std::string_view, 11> levelColors = {
    "",       "#9B30FF", "good",           "good",           "good",          "danger",
    "danger", "danger",  kSlackPanicColor, kSlackPanicColor, kSlackPanicColor};

// The colour of an event severity, or empty text.
constexpr std::string_view severityColor(std::int64_t severity) {
  return severity >= 1 && severity < static_cast<std::int64_t>(levelColors.size())
             ? levelColors[static_cast<std::size_t>(severity)]
             : std::string_view{};
}

// A field whose value is shorter than this may be shown beside another.
inline constexpr std::size_t kShortFieldLength = 20;

struct SlackField {
  std::string title;
  std::string value;
  bool is_short = false;
};

// A field with "short" set from the value's length in bytes.
inline SlackField slackField(std::string title, std::string value) {
  const bool is_short = value.size() < kShortFieldLength;
  return {std::move(title), std::move(value), is_short};
}

struct SlackAttachment {
  std::string fallback;
  std::string color;
  std::string author_name;
  std::string author_link;
  std::string title;
  std::string title_link;
  std::string text;
  std::vector<SlackField> fields;
  std::int64_t ts = 0;  // Unix seconds; 0 = not written
};

// The object posted to an incoming webhook.
struct SlackPayload {
  std::string channel;
  std::vector<SlackAttachment> attachments;
  std::string icon_emoji;
};

// Compact JSON in the webhook's member order: "channel" (when set), "attachments" (when any),
// "as_user":false, "icon_emoji" (when set). Attachments write fallback, color, the optional
// author, title and text members, fields, the four always-empty image and footer members, and
// "ts" when not 0. The texts Slack reads (fallback, title, text, field values) have "&", "<" and
// ">" escaped as "&amp;", "&lt;" and "&gt;": Slack takes "<...>" for a mention or a link, and an
// event's texts (an ESSID, say) are chosen by whoever runs the device.
void appendSlackJson(std::string& out, const SlackPayload& payload);

// text with "&", "<" and ">" escaped as Slack asks for in message text.
std::string slackEscaped(std::string_view text);
std::string slackJson(const SlackPayload& payload);

// Appends the text form of a field value: text as is, integers in decimal,
// "true"/"false", an error as its message, a point in time in the time text form.
void appendFieldText(std::string& out, const FieldValue& value);

// The message for one event: one attachment coloured by severity, authored "Quillon" with the
// console home page, titled by the detail and linked to the console link under "id", one field
// per remaining entry of the map ("id", "timestamp" and "detail" left out), "ts" from the event
// time. An event time that does not parse leaves "ts" out.
SlackPayload slackEventMessage(const Event& event, Fields&& fields, std::string channel,
                               std::string emoji);

}  // namespace kestrune
