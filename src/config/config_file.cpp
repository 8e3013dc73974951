/*
 * Finds the configuration file, reads its bytes and passes them to the parser that its extension
 * selects. readConfigFile drives the steps: an explicit path skips the search, and otherwise
 * locateConfigFile goes through the directories and the supported extensions. The extension is
 * checked before the file is opened, so an unsupported type is reported even for a path that does
 * not exist. Failures travel back as Result errors whose text is meant for the operator.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "config/formats/formats.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"
#include "util/file_io.hpp"
#include "util/path_join.hpp"
#include "util/quote.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// A configuration file is small; anything bigger is a mistake (or /dev/zero), not a setting.
constexpr std::size_t kMaxConfigBytes = 64u << 20;

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error{std::string(op) + " " + std::string(path) + ": " + errnoText(err), {}};
}

// Anything but a directory passes, so a FIFO or device ends the search and is then refused by
// readConfigBytes; later candidates are not tried. A stat that fails for whatever reason counts as
// not found.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only a regular file: a FIFO would hold the start for ever, a device give endless bytes.
Result<std::string> readConfigBytes(const std::string& path) {
  auto data = readRegularFile(path, kMaxConfigBytes);
  if (data) return std::move(*data);
  switch (data.error().step) {
    case FileReadError::Step::Open:
      return std::unexpected(fileError("open", path, data.error().err));
    case FileReadError::Step::Read:
      return std::unexpected(fileError("read", path, data.error().err));
    case FileReadError::Step::NotRegular:
      return std::unexpected(notARegularFile(path, data.error().mode));
    // Leaves the switch for the size error below, which carries no errno text.
    case FileReadError::Step::TooLarge:
      break;
  }
  return fail("read " + path + ": file too large");
}

std::string bracketedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::vector<std::string> configSearchDirs(const char* home, std::string_view cwd) {
  std::vector<std::string> dirs;
  auto add = [&](std::string_view dir) {
    if (dir.empty()) return;
    // A relative HOME is anchored at the working directory, like any other relative entry.
    std::string abs = dir.front() == '/' ? cleanPath(dir) : cleanJoin({cwd, dir});
    if (abs.empty() || abs.front() != '/') return;  // no working directory to anchor it
    if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(std::move(abs));
  };
  add(home && *home ? std::string_view(home) : cwd);
  add(cwd);
  return dirs;
}

std::string_view configExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  // The dot is looked for in the final element alone: "/etc/app.d/kestrune" has no extension,
  // while ".env" has "env".
  const auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
}

Result<std::string> locateConfigFile(const ConfigFileChoice& choice) {
  for (const auto& dir : choice.dirs) {
    for (auto ext : supportedConfigExtensions()) {
      std::string candidate = dir;
      // Entries of dirs must not be empty, as back() needs a character. The root directory already
      // ends in a slash and gets no second one.
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += choice.name;
      candidate.push_back('.');
      candidate += ext;
      if (isFile(candidate)) return candidate;
    }
  }
  return fail("Config File " + quoteText(choice.name) + " Not Found in " +
              quoteText(bracketedList(choice.dirs)));
}

Result<Value> readConfigFile(const ConfigFileChoice& choice) {
  std::string path = choice.explicit_path;
  if (path.empty()) {
    auto found = locateConfigFile(choice);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  const auto ext = configExtension(path);
  const auto format = formatForExtension(ext);
  if (!format) return fail("Unsupported Config Type " + quoteText(ext));
  auto bytes = readConfigBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parseConfig(*format, *bytes);
  if (!parsed) return fail("While parsing config: " + parsed.error().message);
  return parsed;
}

}  // namespace kestrune
