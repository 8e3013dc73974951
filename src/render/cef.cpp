#include "render/cef.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "report/error_reporter.hpp"
#include "util/append_int.hpp"
#include "util/rfc3339.hpp"

namespace kestrune {
namespace {

// Replacement of each byte that CEF escapes; empty for bytes that pass unchanged.
constexpr std::array<std::string_view, 256> kEscapes = [] {
  std::array<std::string_view, 256> t{};
  t['|'] = "\\|";
  t['='] = "\\=";
  t['\\'] = "\\\\";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  return t;
}();

// Each byte of the value is looked at once, so an inserted backslash is never escaped again.
void appendEscaped(std::string& out, std::string_view v) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view rep = kEscapes[static_cast<unsigned char>(v[i])];
    if (rep.empty()) continue;
    out.append(v.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

}  // namespace

Result<void> appendCEF(std::string& out, const Event& e) {
  const Result<TimeValue> when = parseRfc3339(e.Timestamp);
  if (!when) {
    reporter().capture(when.error());
    return std::unexpected(when.error());
  }

  out += "CEF:0|Quillon|";
  appendEscaped(out, e.Source);
  out += "|1.0|";
  appendEscaped(out, e.Identifier);
  out += '|';
  appendEscaped(out, e.Summary);
  out += '|';
  appendInt(out, e.Severity);
  out += "|smac=";
  out += e.BSSID;
  out += " dmac=";
  out += e.ClientMAC;
  out += " rt=";
  appendInt(out, unixMillis(*when));
  out += " externalId=";
  out += e.Id;
  out += " sourceServiceName=";
  out += e.SensorId;
  out += " msg=";
  appendEscaped(out, e.Detail);
  out += " cs1=";
  appendEscaped(out, e.SensorName);
  out += " cs1Label=Sensor Name cs2=";
  appendEscaped(out, e.ESSID);
  out += " cs2Label=ESSID cs3=";
  out += e.APId;
  out += " cs3Label=AP ID cs4=";
  appendEscaped(out, e.APTrustLevelName);
  out += " cs4Label=AP Trust Level cs5=";
  out += e.ClientId;
  out += " cs5Label=Client ID cs6=";
  appendEscaped(out, e.ClientGroupName);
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
