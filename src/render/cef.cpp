#include "render/cef.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "report/error_reporter.hpp"
#include "util/append_int.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

// What each byte becomes in a CEF field; nullopt for bytes that pass unchanged. A header field
// ends at "|", an extension value at the next "key=", and the line at a line feed: each table
// leaves its reader only the meaning the writer gave.
using EscapeTable = std::array<std::optional<std::string_view>, 256>;

constexpr EscapeTable kHeaderEscapes = [] {
  EscapeTable t{};
  t['|'] = "\\|";
  t['\\'] = "\\\\";
  t['\n'] = " ";
  t['\r'] = " ";
  t['\0'] = "";
  return t;
}();

constexpr EscapeTable kExtensionEscapes = [] {
  EscapeTable t{};
  t['='] = "\\=";
  t['\\'] = "\\\\";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  t['\0'] = "";
  return t;
}();

// Each byte of the value is looked at once, so an inserted backslash is never escaped again.
void appendEscaped(std::string& out, std::string_view v, const EscapeTable& table) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& rep = table[static_cast<unsigned char>(v[i])];
    if (!rep) continue;
    out.append(v.data() + run, i - run);
    out.append(*rep);
    run = i + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

void appendHeaderField(std::string& out, std::string_view v) {
  appendEscaped(out, v, kHeaderEscapes);
}

// " key=value", or "key=value" for the first key of the extension.
void appendExtension(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  out += '=';
  appendEscaped(out, v, kExtensionEscapes);
}

}  // namespace

Result<void> appendCEF(std::string& out, const Event& e) {
  const Result<TimeValue> when = parseRfc3339(e.Timestamp);
  if (!when) {
    reporter().capture(when.error());
    return std::unexpected(when.error());
  }

  out += "CEF:0|Quillon|";
  appendHeaderField(out, e.Source);
  out += "|1.0|";
  appendHeaderField(out, e.Identifier);
  out += '|';
  appendHeaderField(out, e.Summary);
  out += '|';
  appendInt(out, e.Severity);
  out += '|';
  appendExtension(out, "smac", e.BSSID);
  appendExtension(out, " dmac", e.ClientMAC);
  out += " rt=";
  appendInt(out, unixMillis(*when));
  appendExtension(out, " externalId", e.Id);
  appendExtension(out, " sourceServiceName", e.SensorId);
  appendExtension(out, " msg", e.Detail);
  appendExtension(out, " cs1", e.SensorName);
  out += " cs1Label=Sensor Name";
  appendExtension(out, " cs2", e.ESSID);
  out += " cs2Label=ESSID";
  appendExtension(out, " cs3", e.APId);
  out += " cs3Label=AP ID";
  appendExtension(out, " cs4", e.APTrustLevelName);
  out += " cs4Label=AP Trust Level";
  appendExtension(out, " cs5", e.ClientId);
  out += " cs5Label=Client ID";
  appendExtension(out, " cs6", e.ClientGroupName);
  out += " cs6Label=Client Group";
  return {};
}

Result<std::string> CEFFormat(const Event& event) {
  std::string line;
  line.reserve(320 + event.Detail.size() + event.Summary.size());
  if (auto ok = appendCEF(line, event); !ok) return std::unexpected(ok.error());
  return line;
}

}  // namespace kestrune
