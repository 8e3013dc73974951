#include "app/poller.hpp"

namespace kestrune {

// The polling loop arrives later; until then `run` returns at once.
void runEvents(const std::vector<std::string>&) {}

}  // namespace kestrune
