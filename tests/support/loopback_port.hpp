#pragma once

namespace kestrune::testing {

// A loopback port with nothing listening on it: connections to it are refused.
int closedLoopbackPort();

}  // namespace kestrune::testing
