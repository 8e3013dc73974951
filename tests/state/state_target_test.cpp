// Where a save lands when the state path is a link, a device, something else that is not a plain
// file, or a file in a folder the process may not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "state/state.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kServiceUser = 65534;

StateStruct stateAt(std::int64_t unix, std::string refresh = "r") {
  return StateStruct{TimeValue{unix, 0, ZoneKind::Utc, 0}, {"a", std::move(refresh)}};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Root passes every permission check, so the cases of a folder the process may not write run with
// the effective user switched to an unprivileged one for the guard's lifetime (the saved user id
// lets it switch back). Run as another user already, the checks apply to that user as they are.
class AsServiceUser {
 public:
  AsServiceUser() {
    if (::geteuid() != 0) return;
    switched_ = ::setegid(kServiceUser) == 0 && ::seteuid(kServiceUser) == 0;
    EXPECT_TRUE(switched_) << "cannot switch the effective user";
  }
  ~AsServiceUser() {
    if (!switched_) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
  }
  AsServiceUser(const AsServiceUser&) = delete;
  AsServiceUser& operator=(const AsServiceUser&) = delete;

  // The owner to give files "to the service user".
  static uid_t uid() { return ::geteuid() == 0 ? kServiceUser : ::geteuid(); }

 private:
  bool switched_ = false;
};

// A file given to the service user in a folder it may only read and search.
fs::path givenFile(const TempDir& dir, const std::string& name, const StateStruct& state,
                   mode_t mode = 0600) {
  const auto p = dir.path() / name;
  EXPECT_TRUE(SaveState(state, p));
  EXPECT_EQ(::chown(p.c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  EXPECT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  return p;
}

TEST(StateTarget, LinksAreSavedThroughToTheirTargetAndStayLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "data");
  const auto existing = dir.path() / "data" / "kestrune.state";
  ASSERT_TRUE(SaveState(stateAt(1), existing));
  struct Case {
    std::string link;
    fs::path points_to;  // as written in the link
    fs::path target;
  };
  const Case cases[] = {
      {"absolute", existing, existing},
      {"relative", "data/kestrune.state", existing},
      {"chain", "relative", existing},
      {"dangling", "data/new.state", dir.path() / "data" / "new.state"},
  };
  std::int64_t t = 100;
  for (const auto& c : cases) {
    const auto link = dir.path() / c.link;
    fs::create_symlink(c.points_to, link);
    ASSERT_TRUE(SaveState(stateAt(++t), link)) << c.link;
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode)) << c.link;
    EXPECT_EQ(fs::read_symlink(link), c.points_to) << c.link;
    EXPECT_EQ(ReadState(c.target).state, stateAt(t)) << c.link;
  }
  EXPECT_EQ(namesIn(dir.path() / "data"),
            (std::vector<std::string>{"kestrune.state", "new.state"}));

  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto loop = SaveState(stateAt(1), dir.path() / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("too many levels of symbolic links"), std::string::npos)
      << loop.error().message;
}

TEST(StateTarget, CharacterDeviceIsWrittenInPlaceAndNeverReplaced) {
  TempDir dir;
  const auto device = dir.path() / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    // Without the right to make a device node, only the host's own null device is at hand, and
    // that one is only ever written in place here, never given to a save that could replace it.
    ASSERT_TRUE(writeFileInPlace("/dev/null", "state bytes"));
    EXPECT_EQ(ReadState(fs::path("/dev/null")).error->message, "EOF");
    GTEST_SKIP() << "mknod not permitted: only in-place writing of /dev/null was checked";
  }
  const struct stat before = lstatOf(device);
  const auto link = dir.path() / "kestrune.state";
  fs::create_symlink(device, link);
  for (const auto& path : {device, link}) {
    ASSERT_TRUE(SaveState(stateAt(7), path)) << path;
    const struct stat after = lstatOf(device);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadState(path).error->message, "EOF") << "a null device reads empty";
  }
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"kestrune.state", "null"}));
}

TEST(StateTarget, OtherKindsAreRefusedUntouchedAndReadingThemNeverBlocks) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = dir.path() / "socket";
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("fifo", dir.path() / "link-to-fifo");

  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, fifo.string() + " is a FIFO, not a regular file"},
      {socket_path, socket_path.string() + " is a socket, not a regular file"},
      {dir.path() / "folder",
       (dir.path() / "folder").string() + " is a directory, not a regular file"},
      {dir.path() / "link-to-fifo", fifo.string() + " is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    const struct stat before = lstatOf(c.path);
    auto saved = SaveState(stateAt(1), c.path);
    ASSERT_FALSE(saved) << c.path;
    EXPECT_EQ(saved.error().message, c.error);
    EXPECT_EQ(lstatOf(c.path).st_mode, before.st_mode) << c.path;
    EXPECT_EQ(lstatOf(c.path).st_ino, before.st_ino) << c.path;
    EXPECT_FALSE(writeFileInPlace(c.path, "x")) << c.path;
  }
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"fifo", "folder", "link-to-fifo", "socket"}));

  // Reading a FIFO with no writer must come back at once with the refusal.
  auto read = std::async(std::launch::async, [&] { return ReadState(fifo); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const UniqueFd release(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
    FAIL() << "reading the FIFO blocked";
  }
  const StateRead got = read.get();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, fifo.string() + " is a FIFO, not a regular file");
}

// The folder refuses a temporary file: the file is written where it is, and a shorter state
// leaves no tail of the longer one behind. A file its group or others could read may be held open
// by them already, so no token goes into it: the save is refused and the old state kept.
TEST(StateTarget, FolderTheProcessCannotWriteIsSavedInPlaceUnlessOthersCouldRead) {
  const struct {
    mode_t mode;
    bool saved;
  } cases[] = {{0600, true}, {0620, true}, {0640, false}, {0604, false}, {0644, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // let the service user reach what is inside
    const auto path = givenFile(dir, "kestrune.state", stateAt(1, std::string(5000, 'l')), c.mode);
    const ino_t inode = lstatOf(path).st_ino;
    Result<void> saved;
    {
      AsServiceUser service;
      saved = SaveState(stateAt(2), path);
    }
    EXPECT_EQ(lstatOf(path).st_ino, inode);
    EXPECT_EQ(lstatOf(path).st_uid, AsServiceUser::uid());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrune.state"});
    if (c.saved) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(lstatOf(path).st_mode & 07777, 0600u) << "owner-only before the tokens went in";
      EXPECT_EQ(readFile(path), encodeState(stateAt(2)).value());
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message,
                path.string() + ": readable by others before; recreate it with mode 600");
      EXPECT_EQ(saved.error().kind, ErrorKind::Refused);
      EXPECT_EQ(lstatOf(path).st_mode & 07777, c.mode) << "left as it was";
      EXPECT_EQ(ReadState(path).state, stateAt(1, std::string(5000, 'l')));
    }
  }
}

TEST(StateTarget, LinkInAFolderTheProcessCannotWriteSavesToItsTarget) {
  TempDir dir, data;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.path().c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  const auto target = data.path() / "kestrune.state";
  const auto link = dir.path() / "kestrune.state";
  fs::create_symlink(target, link);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  {
    AsServiceUser service;
    ASSERT_TRUE(SaveState(stateAt(3), link));
    ASSERT_TRUE(SaveState(stateAt(4), link));  // now replacing the target it made
  }
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(ReadState(target).state, stateAt(4));
  EXPECT_EQ(lstatOf(target).st_uid, AsServiceUser::uid());
}

TEST(StateTarget, ReadOnlyFileFailsWithItsReasonUntilItIsWritableAgain) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = givenFile(dir, "kestrune.state", stateAt(1), 0400);
  {
    AsServiceUser service;
    auto saved = SaveState(stateAt(2), path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "open " + path.string() + ": permission denied");
  }
  EXPECT_EQ(ReadState(path).state, stateAt(1)) << "the old state is kept";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    AsServiceUser service;
    ASSERT_TRUE(SaveState(stateAt(2), path));
  }
  EXPECT_EQ(ReadState(path).state, stateAt(2));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrune.state"});
}

constexpr uid_t kOtherUser = 4242;  // an unprivileged user who shares the folder

bool holds(const fs::path& p, std::string_view secret) {
  return readFile(p).find(secret) != std::string::npos;
}

// In a shared folder (sticky, writable by all) another user can plant the state path ahead of the
// service: a file of theirs, or a link to wherever they like. The tokens never go into a file
// they can read, nothing outside the state path changes, and the refusal names path and reason.
TEST(StateTarget, WhatAnotherUserPlantsInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second and a third user";
  TempDir shared, elsewhere;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  const auto path = shared.path() / "kestrune.state";
  const auto victim = elsewhere.write("victim", "untouched");
  ASSERT_EQ(::chown(victim.c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  const auto absent = elsewhere.path() / "absent";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool as_root;  // the service run by root
    std::string reason;
  };
  const auto plantFile = [&](uid_t owner) {
    return [&, owner] {
      shared.write("kestrune.state", "planted");
      ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    };
  };
  const auto plantLink = [&](fs::path to) {
    return [&, to] {
      fs::create_symlink(to, path);
      ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    };
  };
  const std::string not_followed = "symbolic link of user 4242 not followed";
  const Case cases[] = {
      {"another user's world-readable file", plantFile(kOtherUser), false,
       "belongs to user 4242, who could read the sign-in tokens"},
      {"the same, the service run by root", plantFile(kOtherUser), true, "belongs to user 4242"},
      {"root's world-readable file", plantFile(0), false, "belongs to user 0"},
      {"another user's link to the service's file", plantLink(victim), false, not_followed},
      {"another user's link, the service run by root", plantLink(victim), true, not_followed},
      {"another user's dangling link into a folder of root's", plantLink(absent), true,
       not_followed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.plant();
    const std::string before = readFile(path);
    Result<void> saved;
    if (c.as_root) {
      saved = SaveState(stateAt(7, "refresh-secret"), path);
    } else {
      AsServiceUser service;
      saved = SaveState(stateAt(7, "refresh-secret"), path);
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Refused);
    EXPECT_TRUE(saved.error().message.starts_with(path.string() + ": " + c.reason))
        << saved.error().message;
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(holds(victim, "refresh-secret"));
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(namesIn(shared.path()), std::vector<std::string>{"kestrune.state"});
  }
}

// Links still work where no one else could have put them: the service's own link in the shared
// folder, or a link of the folder's owner in a folder no one else can change.
TEST(StateTarget, LinksOfTheServiceOrTheFolderOwnerAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempDir shared, data, open_folder;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.path().c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  const auto target = data.path() / "kestrune.state";
  const auto own_link = shared.path() / "kestrune.state";
  fs::create_symlink(target, own_link);
  ASSERT_EQ(::lchown(own_link.c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  {
    AsServiceUser service;
    ASSERT_TRUE(SaveState(stateAt(8), own_link));
  }
  EXPECT_TRUE(S_ISLNK(lstatOf(own_link).st_mode));
  EXPECT_EQ(ReadState(target).state, stateAt(8));

  // A folder others may change (writable by all, no sticky bit): its links could be swapped.
  ASSERT_EQ(::chmod(open_folder.path().c_str(), 0777), 0);
  const auto swappable = open_folder.path() / "kestrune.state";
  fs::create_symlink(target, swappable);
  ASSERT_EQ(::lchown(swappable.c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  AsServiceUser service;
  auto saved = SaveState(stateAt(9), swappable);
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      saved.error().message,
      swappable.string() + ": symbolic link not followed: another user can change its folder");
}

// A root run in the service user's folder leaves a file the service can still open: the owner
// and group are kept, and the mode is its owner's alone, whatever it was.
TEST(StateTarget, RootSaveKeepsTheOwnerAndAnOwnerOnlyMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir data;
  ASSERT_EQ(::chown(data.path().c_str(), AsServiceUser::uid(), AsServiceUser::uid()), 0);
  const auto path = data.path() / "kestrune.state";
  {
    AsServiceUser service;
    ASSERT_TRUE(SaveState(stateAt(1), path));
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // as older versions created it
  ASSERT_TRUE(SaveState(stateAt(2), path));
  const struct stat after = lstatOf(path);
  EXPECT_EQ(after.st_uid, AsServiceUser::uid());
  EXPECT_EQ(after.st_gid, AsServiceUser::uid());
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  AsServiceUser service;
  ASSERT_TRUE(SaveState(stateAt(3), path)) << "the service can still replace it";
  EXPECT_EQ(ReadState(path).state, stateAt(3));
}

}  // namespace
}  // namespace kestrune
