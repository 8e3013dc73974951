#pragma once
#include <chrono>
#include <string>

#include "util/error.hpp"

namespace kestrune {

class Store;

// Probes of `kestrune check`: each tries one enabled output's peer the way the output will reach
// it, without sending an event, and gives what it proved ("connected, TLS verified") or why it
// failed. Every probe gives up after `limit`. None logs, none writes the state file.
using ProbeResult = Result<std::string>;

// Syslog: the local daemon's socket; UDP: the name resolved (nothing sent); TCP: connected; with
// syslog.cert: connected and the TLS handshake verified; RELP: a session opened and closed.
ProbeResult probeSyslog(const Store& store, std::chrono::milliseconds limit);
// GELF over UDP: the name resolved.
ProbeResult probeGraylog(const Store& store, std::chrono::milliseconds limit);
// Logstash: connected over TCP, or the name resolved over UDP.
ProbeResult probeLogstash(const Store& store, std::chrono::milliseconds limit);
// Splunk: GET /services/collector/health on the collector's host with the token; 200 passes.
ProbeResult probeSplunk(const Store& store, std::chrono::milliseconds limit);
// Slack: the webhook's host resolved and connected; nothing is posted.
ProbeResult probeSlack(const Store& store, std::chrono::milliseconds limit);
// Kafka: the brokers answer a metadata request for the topic, which exists with a leader.
ProbeResult probeKafka(const Store& store, std::chrono::milliseconds limit);

}  // namespace kestrune
