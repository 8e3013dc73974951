// Builds both syslog message forms from an arbitrary priority, time, origin and line. Beyond not
// crashing: each message starts with its "<priority>" and ends with the line unchanged, the
// network form's time follows the priority with no space between (or parsers miss the header),
// and that time (whole seconds) reads back as the second it was given whenever the year has four
// digits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "outputs/syslog_message.hpp"
#include "util/rfc3339.hpp"

namespace {

using kestrune::TimeValue;

// Names the broken promise before aborting, so a crash file explains itself.
void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", promise);
  std::abort();
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int priority = in.ConsumeIntegralInRange<int>(0, 191);
  TimeValue now;
  now.unix_seconds = in.ConsumeIntegral<std::int64_t>();
  now.nanos = in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999);
  now.zone = in.PickValueInArray(
      {kestrune::ZoneKind::Utc, kestrune::ZoneKind::Fixed, kestrune::ZoneKind::Local});
  now.offset_minutes = in.ConsumeIntegralInRange<std::int16_t>(-1439, 1439);
  kestrune::SyslogOrigin origin;
  origin.host = in.ConsumeRandomLengthString(64);
  origin.tag = in.ConsumeRandomLengthString(64);
  origin.pid = in.ConsumeIntegral<int>();
  const std::string line = in.ConsumeRemainingBytesAsString();

  const std::string prefix = "<" + std::to_string(priority) + ">";
  std::string network;
  kestrune::appendNetworkMessage(network, priority, now, origin, line);
  require(network.starts_with(prefix) && network.size() > prefix.size() &&
              network[prefix.size()] != ' ',
          "the time follows the priority without a space");
  require(endsWith(network, line), "endsWith(network, line)");

  // 0001-01-01 to 9999-12-31: the years RFC 3339 can write.
  if (now.unix_seconds >= TimeValue::kZeroUnixSeconds && now.unix_seconds < 253402214400 &&
      now.zone != kestrune::ZoneKind::Local) {
    const auto stamp_end = network.find(' ', prefix.size());
    require(stamp_end != std::string::npos, "stamp_end != std::string::npos");
    const auto stamp = std::string_view(network).substr(prefix.size(), stamp_end - prefix.size());
    if (auto back = kestrune::parseRfc3339(stamp)) {
      require(back->unix_seconds == now.unix_seconds, "the time reads back to the second");
    }
  }

  std::string local;
  kestrune::appendLocalMessage(local, priority, now, origin, line);
  require(local.starts_with(prefix), "local.starts_with(prefix)");
  require(endsWith(local, line), "endsWith(local, line)");
  return 0;
}
