/*
 * Answers event posts and acknowledgement queries the way a Splunk collector does, with faults
 * that tests can switch on. onEvent() records the messages and issues an ackId on the request's
 * channel; onAck() later looks those ids up on the same channel. Both handlers and the accessors
 * lock one mutex, so tests may change the state between requests.
 */
#include "hec_collector.hpp"

#include <regex>

namespace kestrune::testing {
namespace {

void refuse(FakeHttpServer::Response& res, int code, const std::string& text) {
  res.status = 400;
  res.setContent(R"({"text":")" + text + R"(","code":)" + std::to_string(code) + "}",
                 "application/json");
}

}  // namespace

// indexing_ is read from options_, which is initialized first, because the parameter has been
// moved from by then.
HecCollector::HecCollector(Options options)
    : options_(std::move(options)), indexing_(options_.indexing) {
  server_.handle("/services/collector/event",
                 [this](const auto& req, auto& res) { onEvent(req, res); });
  server_.handle("/services/collector/ack",
                 [this](const auto& req, auto& res) { onAck(req, res); });
}

void HecCollector::loseChannels() {
  std::lock_guard lock(mu_);
  channels_.clear();
}

void HecCollector::setIndexing(bool on) {
  std::lock_guard lock(mu_);
  indexing_ = on;
}

std::vector<std::string> HecCollector::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::size_t HecCollector::ackQueries() const {
  std::lock_guard lock(mu_);
  return ack_queries_;
}

void HecCollector::onEvent(const FakeHttpServer::Request& req, FakeHttpServer::Response& res) {
  std::lock_guard lock(mu_);
  const std::string name = req.header("X-Splunk-Request-Channel");
  if ((options_.ack || options_.ack_query_disabled) && name.empty()) {
    return refuse(res, 10, "Data channel is missing");
  }
  static const std::regex message(R"re("message":"([^"]*)")re");
  // One post may carry several events. They are recorded on every accepted post, so a resend shows
  // up as duplicates.
  for (std::sregex_iterator it(req.body.begin(), req.body.end(), message), end; it != end; ++it) {
    messages_.push_back((*it)[1].str());
  }
  if (!options_.ack && !options_.ack_query_disabled) {
    res.setContent(R"({"text":"Success","code":0})", "application/json");
    return;
  }
  auto [it, added] = channels_.try_emplace(name);
  // had_channel_ outlives loseChannels(), so only the first channel ever created is marked. A
  // channel recreated after a loss counts from 0 again, and the ids in never can then be
  // acknowledged.
  if (added && !had_channel_) it->second.first = had_channel_ = true;
  const std::uint64_t id = it->second.next_id++;
  it->second.issued.insert(id);
  res.setContent(R"({"text":"Success","code":0,"ackId":)" + std::to_string(id) + "}",
                 "application/json");
}

void HecCollector::onAck(const FakeHttpServer::Request& req, FakeHttpServer::Response& res) {
  std::lock_guard lock(mu_);
  // Counted before the checks, so refused queries are included.
  ++ack_queries_;
  if (!options_.ack || options_.ack_query_disabled) return refuse(res, 14, "ACK is disabled");
  const std::string name = req.header("X-Splunk-Request-Channel");
  if (name.empty()) return refuse(res, 10, "Data channel is missing");
  auto channel = channels_.find(name);
  if (channel == channels_.end()) return refuse(res, 11, "Invalid data channel");
  static const std::regex shape(R"re(^\{"acks":\[(\d+(,\d+)*)?\]\}$)re");
  // Takes {"acks":[0,2]} and an empty list but no white space, which leaves ids as the only digits
  // for the search below.
  if (!std::regex_match(req.body, shape)) return refuse(res, 6, "Invalid data format");
  std::string answer = R"({"acks":{)";
  static const std::regex number(R"(\d+)");
  bool first = true;
  for (std::sregex_iterator it(req.body.begin(), req.body.end(), number), end; it != end; ++it) {
    const std::uint64_t id = std::stoull(it->str());
    const bool held = channel->second.first && options_.never.count(id) != 0;
    // With ids 0 and 1 issued on the first channel and never = {1}, asking for 0, 1 and 5 gives
    // true, false, false: 1 is held and 5 was not issued. Ids stay in issued, so asking again
    // gives the same answer.
    const bool indexed = indexing_ && !held && channel->second.issued.count(id) != 0;
    if (!first) answer += ',';
    first = false;
    answer += '"' + std::to_string(id) + "\":" + (indexed ? "true" : "false");
  }
  answer += "}}";
  res.setContent(answer, "application/json");
}

}  // namespace kestrune::testing
