#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace kestrune::testing {

// A Splunk HTTP Event Collector as its published protocol describes it, on loopback: events
// posted to /services/collector/event and, when indexer acknowledgement is on, ids to ask about
// on /services/collector/ack.
//  - With acknowledgement on, every request must name a channel (X-Splunk-Request-Channel), else
//    400 {"text":"Data channel is missing","code":10}; each post is answered
//    {"text":"Success","code":0,"ackId":N}, N counting from 0 per channel.
//  - POST /services/collector/ack {"acks":[ids]} answers {"acks":{"id":true|false,...}} for the
//    ids asked about; while the collector is not indexing (setIndexing), every id reads false.
//  - An unknown channel (one the collector lost) is 400 {"text":"Invalid data channel","code":11};
//    with acknowledgement off the ack query is 400 {"text":"ACK is disabled","code":14}.
class HecCollector {
 public:
  struct Options {
    bool ack = true;
    bool indexing = true;                // false: acknowledgements come late, when turned on
    std::set<std::uint64_t> never = {};  // ids never acknowledged (on the first channel)
    bool ack_query_disabled = false;     // ackIds given, but the ack query refused (code 14)
  };

  explicit HecCollector(Options options);

  std::string eventUrl() const { return server_.url("/services/collector/event"); }
  // Forgets every channel, as a restarted collector would.
  void loseChannels();
  void setIndexing(bool on);

  // The events posted so far, in order, as the "message" of each.
  std::vector<std::string> messages() const;
  std::size_t ackQueries() const;
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

 private:
  struct Channel {
    std::uint64_t next_id = 0;
    std::set<std::uint64_t> issued;
    bool first = false;
  };
  void onEvent(const FakeHttpServer::Request& req, FakeHttpServer::Response& res);
  void onAck(const FakeHttpServer::Request& req, FakeHttpServer::Response& res);

  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Channel> channels_;
  bool had_channel_ = false;
  bool indexing_ = true;
  std::vector<std::string> messages_;
  std::size_t ack_queries_ = 0;
  FakeHttpServer server_{{.keep_alive = true}};  // last: its handlers use the members above
};

}  // namespace kestrune::testing
