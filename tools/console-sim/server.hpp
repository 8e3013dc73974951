#pragma once
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "faults.hpp"
#include "options.hpp"
#include "timeline.hpp"
#include "token_book.hpp"
#include "util/error.hpp"

namespace kestrune::sim {

// The simulated customer API on a cpp-httplib server.
class SimServer {
 public:
  // answer: the bytes of --answer-file, served for every events request, when set.
  SimServer(const Options& options, std::optional<std::string> answer);

  // Binds the listening address; answers the port.
  Result<int> bind();
  // Serves until the process ends.
  void run() { http_->listen_after_bind(); }

 private:
  void routes();
  void login(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  void stats(httplib::Response& res);

  // Applies a switched-on fault to this request; true when the fault already answered it.
  // notJson: the usual answer is to go out labelled text/plain.
  bool misbehave(Op op, httplib::Response& res, bool& notJson);
  std::string eventsAnswer(std::int64_t startNs, std::int64_t endNs, std::int64_t minimumSeverity,
                           const std::optional<std::vector<std::string>>& include,
                           const std::optional<std::vector<std::string>>& exclude);

  // The console's clock: this host's, moved by the clock offset.
  std::int64_t consoleNowNs() const;

  Options options_;
  std::atomic<std::int64_t> clockOffsetNs_{0};
  std::optional<std::string> answer_;
  Timeline timeline_;
  std::unique_ptr<httplib::Server> http_;  // an SSLServer under --tls-cert

  std::mutex mutex_;  // guards everything below
  TokenBook tokens_;
  Faults faults_;
  struct Counters {
    std::int64_t logins = 0;
    std::int64_t refreshes = 0;
    std::int64_t eventRequests = 0;
    std::int64_t eventsServed = 0;
    std::int64_t redirectHits = 0;
    // Requests of each operation answered with anything but a success (status 300 and up).
    std::int64_t loginsRefused = 0;
    std::int64_t refreshesRefused = 0;
    std::int64_t eventRequestsRefused = 0;
  } counters_;
};

}  // namespace kestrune::sim
