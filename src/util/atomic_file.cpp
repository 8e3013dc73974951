#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

std::unexpected<Error> systemError(std::string_view operation, const std::string& name, int err) {
  return fail(std::string(operation) + " " + name + ": " + errnoText(err), "io");
}

Result<void> writeAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", name, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. Not every file system can sync a folder; the new file is in
// place either way, so a failure here is not reported.
void syncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  const std::string name = path.string();
  std::string temp = name + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return systemError("create temporary file for", name, errno);

  auto result = writeAll(fd.get(), content, name);
  if (result && ::fsync(fd.get()) != 0) result = systemError("sync", name, errno);
  if (!fd.close() && result) result = systemError("close", name, errno);
  if (result && ::rename(temp.c_str(), name.c_str()) != 0) {
    result = systemError("rename to", name, errno);
  }
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  syncFolder(path.parent_path());
  return {};
}

}  // namespace kestrune
