#include "config/known_keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrune {
namespace {

constexpr std::string_view kFileSuffix = "_file";

constexpr std::array kKeys{
    KnownKey{"api.url"},          KnownKey{"api.key", true},
    KnownKey{"api.proxy"},        KnownKey{"api.max_answer_bytes"},
    KnownKey{"minimum_severity"}, KnownKey{"exclude_sources"},
    KnownKey{"include_sources"},  KnownKey{"sleep"},
    KnownKey{"subminutes"},       KnownKey{"verbose"},
    KnownKey{"statefile"},        KnownKey{"output_format"},
    KnownKey{"metrics.listen"},   KnownKey{"syslog.format"},
    KnownKey{"syslog.server"},    KnownKey{"syslog.port"},
    KnownKey{"syslog.proto"},     KnownKey{"syslog.facility"},
    KnownKey{"syslog.cert"},      KnownKey{"graylog.server"},
    KnownKey{"graylog.port"},     KnownKey{"logstash.server"},
    KnownKey{"logstash.port"},    KnownKey{"logstash.proto"},
    KnownKey{"logstash.name"},    KnownKey{"slack.webhook", true},
    KnownKey{"slack.channel"},    KnownKey{"slack.emoji"},
    KnownKey{"splunk.url"},       KnownKey{"splunk.token", true},
    KnownKey{"splunk.source"},    KnownKey{"splunk.sourcetype"},
    KnownKey{"splunk.index"},
    KnownKey{"kafka.brokers"},    KnownKey{"kafka.topic"},
    KnownKey{"kafka.client_id"},  KnownKey{"kafka.compression"},
    KnownKey{"kafka.tls"},        KnownKey{"kafka.ca_file"},
    KnownKey{"kafka.cert_file"},  KnownKey{"kafka.key_file"},
    KnownKey{"kafka.sasl_mechanism"}, KnownKey{"kafka.user"},
    KnownKey{"kafka.password", true}, KnownKey{"kafka.properties", false, true},
};

// Edits (insert, delete, substitute, swap two neighbours) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace

std::span<const KnownKey> knownKeys() { return kKeys; }

const KnownKey* findKnownKey(std::string_view key) {
  auto it = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& k) { return k.name == key; });
  return it == kKeys.end() ? nullptr : &*it;
}

bool isKnownKey(std::string_view key) {
  if (findKnownKey(key)) return true;
  for (const auto& k : kKeys) {
    if (k.map && key.size() > k.name.size() + 1 && key.starts_with(k.name) &&
        key[k.name.size()] == '.') {
      return true;
    }
  }
  if (!key.ends_with(kFileSuffix)) return false;
  const KnownKey* base = findKnownKey(key.substr(0, key.size() - kFileSuffix.size()));
  return base && base->secret;
}

std::optional<std::string> nearestName(std::string_view name,
                                       std::span<const std::string> candidates) {
  std::optional<std::string> best;
  // "slep" finds "sleep"; "port" finds nothing.
  std::size_t best_distance = std::clamp<std::size_t>(name.size() / 3, 1, 3) + 1;
  for (const auto& candidate : candidates) {
    const std::size_t d = editDistance(name, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

std::optional<std::string> nearestKnownKey(std::string_view key) {
  std::vector<std::string> names;
  for (const auto& k : kKeys) {
    names.emplace_back(k.name);
    if (k.secret) names.push_back(keyFileKey(k.name));
  }
  return nearestName(key, names);
}

std::string keyFileKey(std::string_view secret) {
  return std::string(secret) + std::string(kFileSuffix);
}

}  // namespace kestrune
