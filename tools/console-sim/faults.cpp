/*
 * Turns operation names into Op values and keeps the queue of switched-on faults, from which
 * take() hands out the oldest one that fits a request.
 */
#include "faults.hpp"

#include <algorithm>
#include <array>

namespace kestrune::sim {

std::optional<Op> opNamed(std::string_view name) {
  if (name.empty() || name == "any") return Op::Any;
  if (name == "login") return Op::Login;
  if (name == "refresh") return Op::Refresh;
  if (name == "events") return Op::Events;
  return std::nullopt;
}

bool Faults::known(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{
      "error", "html-500", "html-404", "redirect", "slow", "bad-json", "not-json", "expire-token"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

void Faults::add(Fault fault) {
  // Keeps each queued fault at one use or more, which take() counts on.
  if (fault.remaining > 0) active_.push_back(std::move(fault));
}

std::optional<Fault> Faults::take(Op op) {
  auto it = std::find_if(active_.begin(), active_.end(),
                         [op](const Fault& f) { return f.op == Op::Any || f.op == op; });
  if (it == active_.end()) return std::nullopt;
  // Copied first, because erase would leave the iterator invalid.
  Fault used = *it;
  if (--it->remaining <= 0) active_.erase(it);
  return used;
}

}  // namespace kestrune::sim
