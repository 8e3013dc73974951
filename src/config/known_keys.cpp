#include "config/known_keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "util/edit_distance.hpp"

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
};

}  // namespace

std::span<const KnownKey> knownKeys() { return kKeys; }

const KnownKey* findKnownKey(std::string_view key) {
  auto it = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& k) { return k.name == key; });
  return it == kKeys.end() ? nullptr : &*it;
}

bool isKnownKey(std::string_view key) {
  if (findKnownKey(key)) return true;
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
    const std::size_t d = editDistance(name, candidate, Swaps::OneEdit);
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
