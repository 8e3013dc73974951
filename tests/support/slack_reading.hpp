#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// What Slack makes of the text of a message, by its published formatting rules: "&amp;", "&lt;"
// and "&gt;" stand for "&", "<" and ">", any other "&" is itself, and "<" opens a control
// sequence that runs to the next ">": a mention ("<@U024BE7LH>", "<#C024BE7LR>", "<!channel>",
// "<!here>") or a link ("<https://example.com|shown text>"), never shown as typed. A "<" that is
// never closed is shown as it is.
struct SlackReading {
  std::string shown;                  // the text as a reader sees it, control sequences left out
  std::vector<std::string> controls;  // the control sequences, without their angle brackets
};

inline SlackReading readAsSlack(std::string_view text) {
  SlackReading out;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.front() == '<') {
      const std::size_t end = rest.find('>');
      if (end != std::string_view::npos) {
        out.controls.emplace_back(rest.substr(1, end - 1));
        i += end + 1;
        continue;
      }
    } else if (rest.front() == '&') {
      bool entity = false;
      for (const auto& [name, shown] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
        if (rest.starts_with(name)) {
          out.shown.push_back(shown);
          i += std::string_view(name).size();
          entity = true;
          break;
        }
      }
      if (entity) continue;
    }
    out.shown.push_back(rest.front());
    ++i;
  }
  return out;
}

}  // namespace kestrune::testing
