/*
 * Answers three customer operations on a fake HTTP server from scripts set by the test. Each
 * request takes the oldest queued answer for its operation, then falls back to the default, then
 * to a 404. The mutex covers queues and defaults, so a test can add answers while requests are
 * being served.
 */
#include "support/scripted_api.hpp"

namespace kestrune::testing {

ScriptedApi::ScriptedApi() {
  auto answer = [this](const std::string& method, const std::string& operation) {
    return [this, method, operation](const FakeHttpServer::Request& req,
                                     FakeHttpServer::Response& res) {
      // A call with the wrong method does not use up a queued answer.
      Canned c = req.method == method ? next(operation) : Canned{404, "text/plain", "wrong method"};
      res.status = c.status;
      for (const auto& [name, value] : c.headers) res.setHeader(name, value);
      res.setContent(c.body, c.contentType);
    };
  };
  fake_.handle("/apiv1/customer/login", answer("POST", "login"));
  fake_.handle("/apiv1/customer/refresh", answer("GET", "refresh"));
  fake_.handle("/apiv1/customer/events", answer("POST", "events"));
}

void ScriptedApi::queue(const std::string& operation, Canned answer) {
  std::lock_guard lock(mutex_);
  queued_[operation].push_back(std::move(answer));
}

void ScriptedApi::byDefault(const std::string& operation, Canned answer) {
  std::lock_guard lock(mutex_);
  defaults_[operation] = std::move(answer);
}

// With answers A and B queued and default D, four calls get A, B, D and D: defaults are copied,
// queued answers removed.
Canned ScriptedApi::next(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto& q = queued_[operation];
  if (q.empty()) {
    auto it = defaults_.find(operation);
    return it == defaults_.end() ? Canned{404, "text/plain", "not scripted"} : it->second;
  }
  Canned c = std::move(q.front());
  q.pop_front();
  return c;
}

// Matches on the path alone, so calls with the wrong method are included.
std::vector<FakeHttpServer::Request> ScriptedApi::requests(const std::string& operation) const {
  std::vector<FakeHttpServer::Request> out;
  const std::string path = "/apiv1/customer/" + operation;
  for (auto& r : fake_.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace kestrune::testing
