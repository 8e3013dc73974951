#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "support/fake_http_server.hpp"

namespace kestrune::testing {

// One canned answer.
struct Canned {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
};

// A fake customer API under /apiv1/customer/ whose login, refresh and events answers are queued
// by the test; an operation with nothing queued answers its default, one called with another
// method 404. Every request is recorded.
class ScriptedApi {
 public:
  ScriptedApi();

  void queue(const std::string& operation, Canned answer);
  // The answer when nothing is queued for the operation.
  void byDefault(const std::string& operation, Canned answer);

  // http://127.0.0.1:<port>/apiv1/customer
  std::string root() const { return fake_.url("/apiv1/customer"); }
  FakeHttpServer& fake() { return fake_; }
  // The recorded requests to one operation, in order.
  std::vector<FakeHttpServer::Request> requests(const std::string& operation) const;

 private:
  Canned next(const std::string& operation);

  FakeHttpServer fake_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Canned>> queued_;
  std::map<std::string, Canned> defaults_;
};

}  // namespace kestrune::testing
