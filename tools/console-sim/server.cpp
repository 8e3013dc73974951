/*
 * Serves the simulated API over HTTP or HTTPS, together with the control endpoints that change its
 * behaviour while it runs. An API request is counted, then offered to misbehave, which may answer
 * in its place, and only then checked and answered. Handlers can run at the same time on
 * cpp-httplib's threads, so the faults, tokens and counters are touched under mutex_, which is
 * held for short stretches and not while sleeping or building events. The clock offset is read and
 * set without that lock. bind() has to succeed before run().
 */
#include "server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "json/json_writer.hpp"
#include "request_body.hpp"

namespace kestrune::sim {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kPlain = "text/plain";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t nowSeconds() { return nowNs() / 1'000'000'000; }

// The HTTP form of a time, as the Date header carries it.
std::string httpDate(std::int64_t ns) {
  const std::time_t secs = ns / 1'000'000'000;
  std::tm tm{};
  // gmtime_r fills the caller's tm, whereas gmtime uses a buffer shared between threads.
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

void errorRecord(httplib::Response& res, int status, std::string_view message,
                 std::string_view code) {
  std::string body;
  JsonWriter json(body);
  json.beginObject().key("status").string("error").key("message").string(message);
  json.key("code").string(code).endObject();
  res.status = status;
  res.set_content(body, kJson);
}

// Gives the part after "Bearer ", so "Bearer abc" yields "abc". A missing header or another scheme
// yields an empty string, which goes on to the token check like any other value.
std::string bearer(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& s : list) {
    if (s == value) return true;
  }
  return false;
}

}  // namespace

// The timeline starts history seconds before the present, so a client that looks back finds events
// at once. This start uses the host's clock without the console's offset.
SimServer::SimServer(const Options& options, std::optional<std::string> answer)
    : options_(options),
      answer_(std::move(answer)),
      timeline_(options.seed, options.rate, (nowSeconds() - options.history) * 1'000'000'000),
      tokens_(options.accessTtl, options.refreshTtl, options.seed) {
  if (options.tlsCert.empty()) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    http_ = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
  }
  clockOffsetNs_ = options.clockOffset * 1'000'000'000;
  // Faults from the command line fit every operation: "error:2" spoils the next two API requests,
  // whichever they are, with status 503.
  for (const auto& f : options.faults) faults_.add(Fault{f.name, f.count, Op::Any, 503});
  // Comes after http_ is created, since the handlers are registered on it.
  routes();
}

Result<int> SimServer::bind() {
  // A constructor cannot return an error, so a certificate or key that failed to load there is
  // reported here.
  if (!http_->is_valid()) {
    return fail("cannot load the certificate " + options_.tlsCert + " or the key " +
                options_.tlsKey);
  }
  // Port 0 lets the system choose, and the chosen port is returned for the caller to print. Both
  // ways of failing are brought to -1, so one check covers them.
  int port = options_.port == 0
                 ? http_->bind_to_any_port(options_.host)
                 : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  return port;
}

void SimServer::routes() {
  constexpr std::string_view kRoot = "/apiv1/customer/";
  const std::string root(kRoot);
  http_->Post(root + "login", [this](const auto& req, auto& res) { login(req, res); });
  http_->Get(root + "refresh", [this](const auto& req, auto& res) { refresh(req, res); });
  http_->Post(root + "events", [this](const auto& req, auto& res) { events(req, res); });
  // The control endpoints read their query only. A POST without a body and without a length
  // (`curl -X POST`) is taken as it is; cpp-httplib would refuse it before routing, so these
  // handlers read (and drop) a body themselves, and only when one is announced.
  const auto dropBody = [](const httplib::Request& req, const httplib::ContentReader& body) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      body([](const char*, std::size_t) { return true; });
    }
  };
  http_->Post("/_sim/fault", [this, dropBody](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& body) {
    dropBody(req, body);
    control(req, res);
  });
  http_->Post("/_sim/expire", [this, dropBody](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& body) {
    dropBody(req, body);
    std::lock_guard lock(mutex_);
    tokens_.expireAccess();
    res.set_content("{}", kJson);
  });
  http_->Get("/_sim/stats", [this](const auto&, auto& res) { stats(res); });
  http_->Post("/_sim/clock", [this](const auto& req, auto& res) {
    try {
      // Replaces the offset and does not add to it, so offset=0 puts the clock back in step with
      // the host. A missing offset is empty text, on which stoll throws, and so ends in the 400
      // below.
      clockOffsetNs_ = std::stoll(req.get_param_value("offset")) * 1'000'000'000;
      res.set_content("{}", kJson);
    } catch (const std::exception&) {
      res.status = 400;
      res.set_content("offset is a number of seconds\n", kPlain);
    }
  });
  http_->Get("/_sim/redirected", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    ++counters_.redirectHits;
    res.set_content("{}", kJson);
  });
  http_->Post("/_sim/redirected", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    ++counters_.redirectHits;
    res.set_content("{}", kJson);
  });
  // Method, path and status only: bodies and headers carry the key and the tokens.
  http_->set_logger([this, root](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    // Everything from 300 up counts as refused, so the 302 of the redirect fault is included, as
    // are simulated errors.
    if (res.status < 300) return;
    // The logger runs after the handler has returned and let go of its own lock, so taking mutex_
    // here does not block on it.
    std::lock_guard lock(mutex_);
    if (req.path == root + "login") ++counters_.loginsRefused;
    if (req.path == root + "refresh") ++counters_.refreshesRefused;
    if (req.path == root + "events") ++counters_.eventRequestsRefused;
  });
}

// Applies the next fault for op, if there is one. True means the response is complete and the
// caller must return; false means it goes on as usual, with notJson telling it to label the body
// as plain text.
bool SimServer::misbehave(Op op, httplib::Response& res, bool& notJson) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    fault = faults_.take(op);
    // Expiring here, before the handler checks the token, means an events request that meets this
    // fault finds its own access token expired and gets 401.
    if (fault && fault->name == "expire-token") tokens_.expireAccess();
  }
  if (!fault) return false;
  const std::string& name = fault->name;
  if (name == "error") {
    errorRecord(res, fault->status, "Simulated failure", "SIMULATED");
  } else if (name == "html-500") {
    res.status = 500;
    res.set_content("<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html");
  } else if (name == "html-404") {  // what a wrong api.url meets
    res.status = 404;
    res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
  } else if (name == "redirect") {
    res.status = 302;
    res.set_header("Location", "/_sim/redirected");
  } else if (name == "bad-json") {
    res.status = 200;
    // The body stops in the middle of an event on purpose, so the client's parser meets an end
    // where a value should be.
    res.set_content(R"({"status":"success","data":{"events":[{"id":)", kJson);
  } else if (name == "slow") {
    // Sleeps with the lock released, so only this request is slow while others are still answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.slowMs));
    return false;
  } else {
    // expire-token has done its work; not-json only relabels the usual answer.
    notJson = name == "not-json";
    return false;
  }
  return true;
}

void SimServer::login(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    // Counted before misbehave, so requests that a fault answers are part of the total as well.
    ++counters_.logins;
  }
  bool notJson = false;
  if (misbehave(Op::Login, res, notJson)) return;

  const std::optional<std::string> key = signInKey(req.body);
  if (!key) return errorRecord(res, 400, "Malformed sign-in request", "BAD_REQUEST");
  // With no key set in the options, any string in the body signs in, even an empty one.
  if (!options_.apiKey.empty() && *key != options_.apiKey) {
    return errorRecord(res, 401, "Invalid API key", "INVALID_API_KEY");
  }
  std::string answer;
  {
    // Issues both tokens under one lock and with one reading of the clock, so their lifetimes
    // start at the same second.
    std::lock_guard lock(mutex_);
    const std::int64_t now = nowSeconds();
    JsonWriter json(answer);
    json.beginObject().key("status").string("success").key("data").beginObject();
    json.key("access_token").string(tokens_.issueAccess(now));
    json.key("refresh_token").string(tokens_.issueRefresh(now));
    json.endObject().endObject();
  }
  res.set_content(answer, notJson ? kPlain : kJson);
}

void SimServer::refresh(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.refreshes;
  }
  bool notJson = false;
  if (misbehave(Op::Refresh, res, notJson)) return;
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = nowSeconds();
    if (!tokens_.refreshValid(bearer(req), now)) {
      // Returning from inside the locked block is fine because errorRecord takes no lock.
      return errorRecord(res, 401, "Refresh token expired or invalid", "UNAUTHORIZED");
    }
    JsonWriter json(answer);
    json.beginObject().key("status").string("success").key("data").beginObject();
    // Only a new access token is sent; the client keeps using the refresh token it has.
    json.key("access_token").string(tokens_.issueAccess(now));
    json.endObject().endObject();
  }
  res.set_content(answer, notJson ? kPlain : kJson);
}

void SimServer::events(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.eventRequests;
  }
  bool notJson = false;
  if (misbehave(Op::Events, res, notJson)) return;
  {
    std::lock_guard lock(mutex_);
    // The lock covers just the token check and is released before eventsAnswer, which takes the
    // same mutex at its end.
    if (!tokens_.accessValid(bearer(req), nowSeconds())) {
      return errorRecord(res, 401, "Access token expired or invalid", "UNAUTHORIZED");
    }
  }
  // Comes after the token check but before the body is parsed, so a signed-in client gets this
  // answer whatever range or filters it sent.
  if (answer_) {
    // A pre-made answer goes out as it is: with a charset parameter the server does not gzip it,
    // so benchmarks measure the client rather than this server's compression.
    res.set_content(*answer_, notJson ? kPlain : "application/json; charset=utf-8");
    return;
  }

  const auto query = readEventsQuery(req.body);
  if (!query) {
    if (query.error() == QueryFault::SeverityNotInteger)
      return errorRecord(res, 400, "minimum_severity must be an integer", "BAD_REQUEST");
    return errorRecord(res, 400, "Malformed events request", "BAD_REQUEST");
  }
  // The limit is 9'223'372'036 seconds, the most that still fits in 64 bits as nanoseconds. The
  // request's numbers are clamped to it before the multiplication, which could overflow otherwise.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000;
  const std::int64_t startNs = std::clamp(query->from, -kLimit, kLimit) * 1'000'000'000;
  const std::int64_t now = consoleNowNs();
  // The end never passes the console's clock: with the clock at 150, a request for 100 to 200 is
  // answered for 100 to 150.
  const std::int64_t endNs = std::min(std::clamp(query->to, -kLimit, kLimit) * 1'000'000'000, now);
  std::string answer =
      eventsAnswer(startNs, endNs, query->minimumSeverity, query->include, query->exclude);
  // Sends the same clock reading that bounded the answer, so a client can work out the console's
  // offset from it.
  res.set_header("Date", httpDate(now));
  res.set_content(answer, notJson ? kPlain : kJson);
}

// Chooses event numbers first and writes them afterwards, so the cut to whole seconds needs no
// text undone. It takes mutex_ for the count at the end, so the caller must not hold it. The
// timeline is used without the lock, so the methods called on it here must not change shared
// state.
std::string SimServer::eventsAnswer(std::int64_t startNs, std::int64_t endNs,
                                    std::int64_t minimumSeverity,
                                    const std::optional<std::vector<std::string>>& include,
                                    const std::optional<std::vector<std::string>>& exclude) {
  // Events in [start, end) that pass the filters. An answer holds whole seconds only, so that a
  // client resuming one second past its last event misses none of a cut-off second.
  std::vector<std::int64_t> chosen;
  const auto cap = static_cast<std::size_t>(options_.maxEvents);
  auto secondOf = [this](std::int64_t k) { return timeline_.timeOf(k) / 1'000'000'000; };
  const std::int64_t lateNs = options_.late * 1'000'000'000;
  const std::int64_t now = consoleNowNs();
  // The loop ends at the first event at or past endNs, so it relies on times that do not fall as k
  // grows.
  for (std::int64_t k = timeline_.firstAtOrAfter(startNs); timeline_.timeOf(k) < endNs; ++k) {
    // With late at 60, event 10 at second 100 is left out until the console's clock reaches 160.
    // It then shows up with its old time, behind events that were already served.
    if (lateNs > 0 && k % 5 == 0 && timeline_.timeOf(k) + lateNs > now)
      continue;  // not recorded yet
    const auto traits = timeline_.traits(k);
    const std::string_view source = sourceOf(traits.kind);
    if (traits.severity < minimumSeverity) continue;
    // An empty include list lets every source through, just as a missing one does.
    if (include && !include->empty() && !listed(*include, source)) continue;
    if (exclude && listed(*exclude, source)) continue;
    // Reaching the cap does not stop the loop at once: it runs on until the second changes, to
    // learn whether the last second fits. With a cap of 3 and events at seconds 10, 10, 11, 11, 12
    // it collects four and stops at 12.
    if (chosen.size() >= cap && secondOf(k) != secondOf(chosen.back())) break;
    chosen.push_back(k);
  }
  if (chosen.size() > cap) {
    // The last second did not fit whole: leave it to the next request, unless it is all there is.
    const std::int64_t last = secondOf(chosen.back());
    // In that example the last second is 11, so keep falls from 4 to 2 and just the events of
    // second 10 go out. If all four were in second 10, keep would reach 0 and all four are sent
    // above the cap, since an empty answer would leave the client stuck.
    std::size_t keep = chosen.size();
    while (keep > 0 && secondOf(chosen[keep - 1]) == last) --keep;
    if (keep > 0) chosen.resize(keep);
  }

  std::string out;
  // An estimate of 900 bytes an event plus 64 for the wrapping, to save repeated growth; a longer
  // text still fits, as the string grows by itself.
  out.reserve(chosen.size() * 900 + 64);
  JsonWriter json(out);
  json.beginObject().key("status").string("success").key("data").beginObject();
  json.key("events").beginArray();
  for (std::int64_t k : chosen) timeline_.writeEvent(json, k);
  json.endArray().endObject().endObject();
  {
    // Taken only now, so that writing a large answer does not hold up other requests.
    std::lock_guard lock(mutex_);
    counters_.eventsServed += static_cast<std::int64_t>(chosen.size());
  }
  return out;
}

// The host's time shifted by an offset that /_sim/clock can change at any moment, so two calls may
// jump apart or even go backwards. Token lifetimes use nowSeconds() and are not affected.
std::int64_t SimServer::consoleNowNs() const { return nowNs() + clockOffsetNs_.load(); }

void SimServer::control(const httplib::Request& req, httplib::Response& res) {
  Fault fault;
  fault.name = req.get_param_value("name");
  // An absent op parameter reads as empty text, which opNamed takes as any operation.
  auto op = opNamed(req.get_param_value("op"));
  // An unknown name has to be stopped here: misbehave would take it for a fault without an answer
  // of its own and use up its count with no effect.
  if (!Faults::known(fault.name) || !op) {
    res.status = 400;
    res.set_content("unknown fault or operation\n", "text/plain");
    return;
  }
  fault.op = *op;
  try {
    // Without these parameters the defaults of Fault stay: one request and status 503. stoi throws
    // for text that is no number and for one too large, and both end in the 400 below.
    if (req.has_param("count")) fault.remaining = std::stoi(req.get_param_value("count"));
    if (req.has_param("status")) fault.status = std::stoi(req.get_param_value("status"));
  } catch (const std::exception&) {
    res.status = 400;
    res.set_content("count and status are numbers\n", "text/plain");
    return;
  }
  // Locked only once the fault is complete, so a bad request changes nothing.
  std::lock_guard lock(mutex_);
  faults_.add(fault);
  res.set_content("{}", kJson);
}

void SimServer::stats(httplib::Response& res) {
  std::string body;
  {
    // One lock around all the reads gives a consistent set of counters. A request still in
    // progress is already in the totals but can reach the refused counts only when it is logged.
    std::lock_guard lock(mutex_);
    JsonWriter json(body);
    json.beginObject();
    json.key("logins").integer(counters_.logins);
    json.key("refreshes").integer(counters_.refreshes);
    json.key("events_requests").integer(counters_.eventRequests);
    json.key("events_served").integer(counters_.eventsServed);
    json.key("redirect_hits").integer(counters_.redirectHits);
    json.key("logins_refused").integer(counters_.loginsRefused);
    json.key("refreshes_refused").integer(counters_.refreshesRefused);
    json.key("events_requests_refused").integer(counters_.eventRequestsRefused);
    json.endObject();
  }
  res.set_content(body, kJson);
}

}  // namespace kestrune::sim
