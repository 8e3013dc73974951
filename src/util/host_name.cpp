/*
 * Reads the host name through gethostname, treating an empty name as a failure.
 */
#include "util/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/errno_text.hpp"

namespace kestrune {

Result<std::string> hostName() {
  std::array<char, 256> buf{};
  // Withholding the last zeroed byte keeps even a truncated name terminated.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return fail("hostname: " + errnoText(errno));
  std::string name(buf.data());
  if (name.empty()) return fail("hostname: the system has none");
  return name;
}

}  // namespace kestrune
