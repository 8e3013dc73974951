#pragma once
#include <string>

#include "support/line_receiver.hpp"

namespace kestrune::testing {

// LineReceiver (support/line_receiver.hpp) stands in for Logstash itself.

// The text of a file that grows while the test reads it.
std::string readFile(int fd);

}  // namespace kestrune::testing
