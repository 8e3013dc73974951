#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrune {

class MetricsRegistry;
class Store;

// An HTTP listener on its own thread: GET /metrics gives the registry as Prometheus text, GET
// /healthz 200 while the last successful poll is recent and 503 otherwise. It only reads atomics,
// so it never holds up the polling loop.
class MetricsServer {
 public:
  // listen is "host:port" ("127.0.0.1:9464", "[::1]:0"); port 0 takes a free one.
  static Result<std::unique_ptr<MetricsServer>> start(std::string_view listen,
                                                      MetricsRegistry& registry);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound address, "127.0.0.1:40123".
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = 0;
};

// When metrics.listen is set: starts the listener for the process's life and writes "Serving
// metrics on %s" on the application log. A listener that cannot start is logged and reported;
// the events still flow.
void startMetricsFromConfig(const Store& store);

}  // namespace kestrune
