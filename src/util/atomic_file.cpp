#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/errno_text.hpp"
#include "util/file_io.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomChars = 6;  // mkostemp's XXXXXX

std::unexpected<Error> systemError(std::string_view operation, const std::string& name, int err,
                                   ErrorKind kind = ErrorKind::Io) {
  return fail(std::string(operation) + " " + name + ": " + errnoText(err), kind);
}

Result<void> writeContent(int fd, std::string_view content, const std::string& name) {
  if (const int err = writeAll(fd, content); err != 0) return systemError("write", name, err);
  return {};
}

// Makes the rename itself durable. Not every file system can sync a folder; the new file is in
// place either way, so a failure here is not reported.
void syncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

const char* kindName(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFBLK:
      return "a block device";
    case S_IFCHR:
      return "a character device";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a file of an unknown kind";
  }
}

}  // namespace

Error notARegularFile(const std::string& name, unsigned mode) {
  return Error{name + " is " + kindName(mode) + ", not a regular file", ErrorKind::Io};
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                                 const OpenFileHook& before_rename) {
  const std::string name = path.string();
  std::string temp = name + std::string(kTemporaryInfix) + "XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return systemError("create temporary file for", name, errno, ErrorKind::CannotReplace);

  auto result = writeContent(fd.get(), content, name);
  if (result && ::fsync(fd.get()) != 0) result = systemError("sync", name, errno);
  if (result && before_rename) result = before_rename(fd.get());
  if (!fd.close() && result) result = systemError("close", name, errno);
  if (result && ::rename(temp.c_str(), name.c_str()) != 0) {
    result = systemError("rename to", name, errno, ErrorKind::CannotReplace);
  }
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  syncFolder(path.parent_path());
  return {};
}

Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view content,
                              const OpenFileHook& before_write) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader. O_CREAT only when
  // missing: with it, a shared sticky folder refuses an existing file of another owner.
  // O_NOFOLLOW: a link put in the file's place since the caller looked is not written through.
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(name.c_str(), kFlags));
  if (!fd && errno == ENOENT) fd.reset(::open(name.c_str(), kFlags | O_CREAT, 0600));
  if (!fd && errno == ELOOP) return std::unexpected(notARegularFile(name, S_IFLNK));
  if (!fd) return systemError("open", name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", name, errno);
  const bool regular = S_ISREG(st.st_mode);
  if (!regular && !S_ISCHR(st.st_mode)) return std::unexpected(notARegularFile(name, st.st_mode));
  if (before_write) {
    if (auto allowed = before_write(fd.get()); !allowed) return allowed;
  }

  auto result = writeContent(fd.get(), content, name);
  // Cut only after writing: until then the old tail follows a complete new record, which a
  // reader ignores, so a crash before the cut still leaves a readable file.
  if (regular && result && ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    result = systemError("truncate", name, errno);
  }
  if (regular && result && ::fsync(fd.get()) != 0) result = systemError("sync", name, errno);
  if (!fd.close() && result) result = systemError("close", name, errno);
  return result;
}

bool canMakeTemporaryBeside(const std::filesystem::path& path) {
  std::string temp = path.string() + std::string(kTemporaryInfix) + "XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  ::unlink(temp.c_str());
  return true;
}

int removeLeftoverTemporaries(const std::filesystem::path& path, uid_t owner) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string prefix = path.filename().string() + std::string(kTemporaryInfix);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::error_code ec;
  int removed = 0;
  // Stepped with error codes: a folder that cannot be read through ends the look, never throws.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTemporaryRandomChars || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != owner)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace kestrune
