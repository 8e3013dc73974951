/*
 * Keeps one function-local static, built on first call and shared by reference.
 */
#include "setup/flags.hpp"

namespace kestrune {

PersistentFlags& programFlags() {
  static PersistentFlags flags;
  return flags;
}

}  // namespace kestrune
