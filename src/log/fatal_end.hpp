#pragma once

namespace kestrune {

// Runs before a panic or fatal record ends the process (start-up lets the error reporter deliver
// what it captured); nullptr runs nothing.
void setBeforeFatalEnd(void (*wait)());

}  // namespace kestrune
