#pragma once

namespace kestrune::testing {

// Central Europe as a POSIX TZ rule, which needs no zone database: CET +01:00 in winter, CEST
// +02:00 in summer.
inline constexpr const char* kBerlinTz = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace kestrune::testing
