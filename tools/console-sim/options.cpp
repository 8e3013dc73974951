/*
 * Turns the command line into an Options value, starting from the defaults in the struct and
 * overwriting them flag by flag. Small parsers turn each text into a value or an error that names
 * the flag, and parseOptions returns the first error it meets. Limits that involve the finished
 * values are checked after the loop. Fault names pass through unchecked here.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>

namespace kestrune::sim {

// The defaults quoted in this text are written by hand and must be changed together with the
// member initialisers of Options.
const char* const kHelp =
    R"(console-sim: a simulated Quillon customer API for demos, tests and benchmarks.

Usage: console-sim [flags]

Serves POST /apiv1/customer/login, GET /apiv1/customer/refresh and POST /apiv1/customer/events.
Prints "listening on HOST:PORT" as its first line on standard output, and one line per request
(method, path, status) on standard error.

Flags:
  --listen HOST:PORT       address to listen on (default 127.0.0.1:0, a free port)
  --api-key KEY            the only API key that signs in (default: any key)
  --access-ttl SECONDS     lifetime of an access token (default 900)
  --refresh-ttl SECONDS    lifetime of a refresh token (default 86400)
  --rate N                 events per second on the virtual timeline (default 1; may be 0.1)
  --seed N                 seed of the generated events, for repeatable runs (default 1)
  --history SECONDS        events exist from this long before the start (default 3600)
  --max-events N           most events in one answer, cut at a whole second (default 10000)
  --slow-ms N              delay of the "slow" fault (default 3000)
  --clock-offset SECONDS   the console's clock runs this far ahead of the host's (negative:
                           behind); it bounds the answers and goes out as the Date header
  --late SECONDS           every fifth event is recorded this long after its own time, and
                           appears in answers only from then on (default 0)
  --fault NAME[:COUNT]     switch a fault on for the next COUNT requests (default 1); repeatable
  --answer-file PATH       answer every events request with this file's bytes
  --generate-answer N      write an events answer of N generated events and exit
  --out PATH               where --generate-answer writes (default: standard output)
  --origin UNIXSECONDS     the instant the generated events begin at (default 2026-01-01
                           00:00:00 UTC, so that files are the same on every run)
  --tls-cert PATH          serve HTTPS with this PEM certificate (chain); needs --tls-key
  --tls-key PATH           the certificate's PEM private key
  --help                   this text

Faults: error (an error status with an error record; status 503), html-500 (500 with an HTML
body), html-404 (404 with an HTML page, as a wrong address meets), redirect (302 to
/_sim/redirected), slow (answers after --slow-ms), bad-json (a body that is not valid JSON),
not-json (200 with Content-Type text/plain), expire-token (expires every
access token issued so far, then answers as usual).

Control endpoints:
  POST /_sim/fault?name=NAME&count=N&op=OP&status=S   switch a fault on at run time; OP is login,
                                                     refresh, events or any (default); S is the
                                                     status of the error fault
  POST /_sim/expire                                  expire every access token now
  POST /_sim/clock?offset=S                          set the console's clock offset (a step)
  GET  /_sim/stats                                   counters as JSON
)";

namespace {

// Accepts the text only if all of it is one number that fits T. from_chars takes no leading space
// or plus sign, and for an unsigned T, as with --seed, no minus sign either.
template <class T>
Result<T> number(std::string_view flag, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check catches trailing characters: "15s" parses as 15 but stops before the s, so it is
  // refused. Empty text and values out of range come back through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(flag) + ": not a number: " + std::string(text));
  }
  return value;
}

Result<double> rate(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // Written as !(v > 0) so that NaN, for which every comparison is false, is refused along with
  // zero and negative rates. The empty check is needed because strtod on empty text stops at the
  // terminator and would look complete.
  if (copy.empty() || *end != '\0' || !(v > 0) || v > 1e6) {
    return fail("--rate: not a number from 0 to 1000000: " + copy);
  }
  return v;
}

Result<FaultSwitch> faultSwitch(std::string_view text) {
  FaultSwitch f;
  const auto colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text, so "slow" is a name with the
  // default count of 1, while "slow:3" splits into the name and 3.
  f.name = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    auto count = number<int>("--fault", text.substr(colon + 1));
    if (!count) return std::unexpected(count.error());
    f.count = *count;
  }
  return f;
}

}  // namespace

// Flags are read left to right, each but --help followed by its value as a separate argument. When
// a flag is repeated the last value wins, except for --fault, which adds to a list.
Result<Options> parseOptions(const std::vector<std::string_view>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      // Parsing goes on after --help, so a bad flag elsewhere on the line is still reported as an
      // error.
      continue;
    }
    // Whether the flag is known has not been looked at yet, so the message has to cover both
    // cases.
    if (i + 1 >= args.size()) return fail(std::string(flag) + ": unknown flag or missing value");
    // The next argument is taken as the value whatever it looks like: in "--seed --help" the
    // second word is the seed's text and fails as a number.
    const std::string_view v = args[++i];
    Result<void> ok;
    // Lets one line per flag parse and store a value of any type. A failure leaves the option as
    // it was and is kept in ok, which is tested once after the chain of flags.
    auto set = [&ok](auto parsed, auto& into) {
      if (parsed) {
        into = *parsed;
      } else {
        ok = std::unexpected(parsed.error());
      }
    };
    if (flag == "--listen") {
      // Splits at the last colon, so a host that has colons itself stays whole: "::1:8080" gives
      // the host "::1" and port 8080.
      const auto colon = v.rfind(':');
      if (colon == std::string_view::npos) return fail("--listen: want HOST:PORT");
      o.host = std::string(v.substr(0, colon));
      set(number<int>(flag, v.substr(colon + 1)), o.port);
    } else if (flag == "--api-key") {
      o.apiKey = std::string(v);
    } else if (flag == "--access-ttl") {
      set(number<std::int64_t>(flag, v), o.accessTtl);
    } else if (flag == "--refresh-ttl") {
      set(number<std::int64_t>(flag, v), o.refreshTtl);
    } else if (flag == "--rate") {
      set(rate(v), o.rate);
    } else if (flag == "--seed") {
      set(number<std::uint64_t>(flag, v), o.seed);
    } else if (flag == "--history") {
      set(number<std::int64_t>(flag, v), o.history);
    } else if (flag == "--max-events") {
      set(number<std::int64_t>(flag, v), o.maxEvents);
    } else if (flag == "--slow-ms") {
      set(number<std::int64_t>(flag, v), o.slowMs);
    } else if (flag == "--clock-offset") {
      set(number<std::int64_t>(flag, v), o.clockOffset);
    } else if (flag == "--late") {
      set(number<std::int64_t>(flag, v), o.late);
    } else if (flag == "--fault") {
      auto f = faultSwitch(v);
      if (!f) return std::unexpected(f.error());
      o.faults.push_back(*f);
    } else if (flag == "--answer-file") {
      o.answerFile = std::string(v);
    } else if (flag == "--generate-answer") {
      set(number<std::int64_t>(flag, v), o.generateCount);
    } else if (flag == "--origin") {
      set(number<std::int64_t>(flag, v), o.origin);
    } else if (flag == "--out") {
      o.out = std::string(v);
    } else if (flag == "--tls-cert") {
      o.tlsCert = std::string(v);
    } else if (flag == "--tls-key") {
      o.tlsKey = std::string(v);
    } else {
      return fail(std::string(flag) + ": unknown flag");
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // eventsAnswer looks at the last chosen event once the cap is reached, so a cap of zero would
  // make it read from an empty list, and a negative one would turn into a huge unsigned size.
  if (o.maxEvents < 1) return fail("--max-events: must be at least 1");
  // True when exactly one of the two is given; the server picks HTTPS by the certificate alone and
  // then needs the key.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail("--tls-cert and --tls-key: give both, or neither for plain HTTP");
  }
  constexpr std::int64_t kDay = 86400;
  // A day at most also keeps the offset small when the server turns it into nanoseconds: 86400 s
  // is 8.64e13 ns, far inside 64 bits.
  if (o.clockOffset < -kDay || o.clockOffset > kDay) return fail("--clock-offset: at most a day");
  if (o.late < 0 || o.late > kDay) return fail("--late: 0 to 86400 seconds");
  return o;
}

}  // namespace kestrune::sim
