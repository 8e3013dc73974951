// `kestrune run` with state files that are not plain files in a writable folder: the built binary
// against the simulated console, run as an unprivileged user where permissions matter (root
// passes every permission check).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "state/state.hpp"
#include "support/process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr uid_t kServiceUser = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kSaveError = "level=error msg=\"Error saving statefile\"";

using testing::count;

using testing::waitUntil;

struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The owner of files "given to the service user": an unprivileged user when run as root,
// otherwise the user running the tests, whom permissions bind already.
uid_t serviceUid() { return ::geteuid() == 0 ? kServiceUser : ::geteuid(); }

class StateFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("kestrune.yaml", "api:\n  url: " + sim.url("/apiv1/customer") +
                                   "\n  key: e2e-key\nsleep: 200ms\nsubminutes: 1\n");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  // Runs as the service user; the folder stays the test's, so the service user cannot write it.
  std::unique_ptr<Process> startAsServiceUser() {
    const ProcessOptions options{.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}};
    if (::geteuid() != 0) return std::make_unique<Process>(KESTRUNE_BIN, Args{"run"}, options);
    const std::string id = std::to_string(kServiceUser);
    return std::make_unique<Process>(
        kSetpriv,
        Args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", KESTRUNE_BIN, "run"},
        options);
  }

  // Runs kestrune to its end as the service user, with env added; for starts that must fail.
  testing::ProcessRun runAsServiceUser(std::map<std::string, std::string> env) {
    env["HOME"] = dir.path().string();
    const ProcessOptions options{.cwd = dir.path(), .env = std::move(env)};
    if (::geteuid() != 0) return testing::runProcess(KESTRUNE_BIN, Args{"run"}, options, 10s);
    const std::string id = std::to_string(kServiceUser);
    return testing::runProcess(
        kSetpriv,
        Args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", KESTRUNE_BIN, "run"},
        options, 10s);
  }

  std::unique_ptr<Process> start(std::map<std::string, std::string> env) {
    env["HOME"] = dir.path().string();
    return std::make_unique<Process>(KESTRUNE_BIN, Args{"run"},
                                     ProcessOptions{.cwd = dir.path(), .env = std::move(env)});
  }

  static bool cycles(Process& child, std::size_t n) {
    return child.waitFor(
        [n](const std::string& o, const std::string&) {
          return count(o, "events received and forwarded to logger") >= n;
        },
        15s);
  }

  testing::TempDir dir;
  testing::SimProcess sim{{"--rate", "4", "--seed", "5", "--api-key", "e2e-key"}};
};

TEST_F(StateFileRun, ReadOnlyStateFileInAFolderTheServiceCannotWrite) {
  ASSERT_TRUE(::geteuid() != 0 || fs::exists(kSetpriv)) << "setpriv (util-linux) is missing";
  const auto path = dir.write("kestrune.state", "");
  ASSERT_EQ(::chown(path.c_str(), serviceUid(), serviceUid()), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const ino_t inode = lstatOf(path).st_ino;

  auto child = startAsServiceUser();
  ASSERT_TRUE(cycles(*child, 2)) << child->out();
  // Saved in place: the folder lets no temporary file be made. (Polled: a reader may catch an
  // in-place write half done.)
  EXPECT_TRUE(waitUntil(
      [&] {
        const StateRead now = ReadState(path);
        return !now.error && !now.state.LastTimestamp.isZero();
      },
      15s))
      << child->out();
  EXPECT_EQ(count(child->out(), kSaveError), 0u) << child->out();

  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const auto failing_from = count(child->out(), "events received and forwarded to logger");
  ASSERT_TRUE(cycles(*child, failing_from + 4)) << child->out();
  const std::string failed = child->out();
  EXPECT_EQ(
      count(failed, std::string(kSaveError) + " error=\"open kestrune.state: permission denied\""),
      1u)
      << failed;
  const TimeValue kept = ReadState(path).state.LastTimestamp;

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        const StateRead now = ReadState(path);
        return !now.error && now.state.LastTimestamp.unix_seconds > kept.unix_seconds;
      },
      15s))
      << "the position is saved again once the file is writable\n"
      << child->out();
  child->stop();
  EXPECT_EQ(count(child->out(), kSaveError), 1u) << child->out();
  EXPECT_EQ(lstatOf(path).st_ino, inode);
  EXPECT_EQ(lstatOf(path).st_uid, serviceUid());
}

TEST_F(StateFileRun, LinkInAFolderTheServiceCannotWriteSavesToItsTarget) {
  ASSERT_TRUE(::geteuid() != 0 || fs::exists(kSetpriv)) << "setpriv (util-linux) is missing";
  testing::TempDir data;
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.path().c_str(), serviceUid(), serviceUid()), 0);
  const auto target = data.path() / "kestrune.state";
  const auto link = dir.path() / "kestrune.state";
  fs::create_symlink(target, link);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

  auto child = startAsServiceUser();
  ASSERT_TRUE(cycles(*child, 3)) << child->out();
  child->stop();
  EXPECT_EQ(count(child->out(), "level=error"), 1u) << "only the empty new file's EOF\n"
                                                    << child->out();
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(fs::read_symlink(link), target);
  const StateRead saved = ReadState(target);
  EXPECT_FALSE(saved.error) << saved.error->message;
  EXPECT_FALSE(saved.state.LastTimestamp.isZero());
  EXPECT_EQ(lstatOf(target).st_uid, serviceUid());
}

TEST_F(StateFileRun, FifoIsRefusedAtStartUp) {
  const auto fifo = dir.path() / "kestrune.state";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto run = testing::runProcess(
      KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}}, 10s);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_NE(run.out.find("level=error msg=\"Error opening statefile\" "
                         "error=\"kestrune.state is a FIFO, not a regular file\""),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
}

TEST_F(StateFileRun, CharacterDeviceStaysADevice) {
  const auto device = dir.path() / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    // The host's own /dev/null is never handed to the binary: a fault would replace it.
    GTEST_SKIP() << "mknod not permitted; the device is covered by the state tests in place";
  }
  const struct stat before = lstatOf(device);
  auto child = start({{"STATEFILE", device.string()}});
  ASSERT_TRUE(cycles(*child, 3)) << child->out();
  child->stop();
  const struct stat after = lstatOf(device);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(count(child->out(), kSaveError), 0u) << child->out();
  EXPECT_EQ(count(child->out(), "level=error msg=EOF"), 1u) << "a run without persistence\n"
                                                            << child->out();
}

// The second instance on one state file would forward every event again and overwrite the
// first's position: it refuses to start, the first goes on, and a first ended by kill -9 leaves
// no lock behind.
TEST_F(StateFileRun, SecondInstanceOnTheSameStateFileRefusesToStart) {
  auto first = start({});
  ASSERT_TRUE(cycles(*first, 2)) << first->out();
  const auto second = testing::runProcess(
      KESTRUNE_BIN, {"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}}, 10s);
  EXPECT_EQ(second.status, 3) << second.out << second.err;
  EXPECT_EQ(count(second.out,
                  "level=error msg=\"Error opening statefile\" "
                  "error=\"kestrune.state: in use by another kestrune process\""),
            1u)
      << second.out;
  EXPECT_EQ(count(second.err, "events received"), 0u) << "the second forwarded nothing";
  const auto so_far = count(first->out(), "events received and forwarded to logger");
  EXPECT_TRUE(cycles(*first, so_far + 2)) << "the first goes on\n" << first->out();
  EXPECT_TRUE(first->running());

  first->stop(SIGKILL);
  auto third = start({});
  EXPECT_TRUE(cycles(*third, 1)) << "no stale lock after kill -9\n" << third->out();
}

// Another user of a shared folder plants the state path: the service refuses to start, tells
// why, and writes no token anywhere that user can read.
TEST_F(StateFileRun, WhatAnotherUserPlantsInASharedFolderStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second and a third user";
  ASSERT_TRUE(fs::exists(kSetpriv)) << "setpriv (util-linux) is missing";
  testing::TempDir shared, root_only;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const auto path = shared.path() / "k.state";
  const auto absent = root_only.path() / "planted";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a world-readable file",
       [&] {
         shared.write("k.state", "");
         ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
       },
       "belongs to user 4242, who could read the sign-in tokens; it is not written"},
      {"a dangling link into root's folder",
       [&] {
         fs::create_symlink(absent, path);
         ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
       },
       "symbolic link of user 4242 not followed: it belongs neither to this process's user nor "
       "to the folder's owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.plant();
    const auto run = runAsServiceUser({{"STATEFILE", path.string()}});
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_EQ(count(run.out, "level=error msg=\"Error opening statefile\" error=\"" +
                                 path.string() + ": " + c.reason + "\""),
              1u)
        << run.out;
    EXPECT_EQ(count(run.out + run.err, "events received"), 0u);
    EXPECT_FALSE(fs::exists(absent));
    if (fs::is_regular_file(fs::symlink_status(path))) {
      EXPECT_EQ(fs::file_size(path), 0u) << "nothing written into the planted file";
    }
  }
}

// A user who could read the state file opened it before the start and keeps the descriptor: no
// token may ever reach that inode. Where saves can only rewrite the file in place, the start is
// refused and the file left as it was; where a new file can replace it, the tokens go into the new
// file alone.
TEST_F(StateFileRun, ADescriptorOpenedBeforeTheStartNeverReadsATokenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second and a third user";
  ASSERT_TRUE(fs::exists(kSetpriv)) << "setpriv (util-linux) is missing";
  constexpr uid_t kReader = 4242;
  const std::string kBefore = "bytes from before";
  const auto path = dir.path() / "kestrune.state";

  struct Case {
    const char* name;
    bool service_owns_folder;  // so that a temporary file can replace the state file
  };
  for (const Case c : {Case{"in place only", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(dir.path() / "read-now");
    dir.write("kestrune.state", kBefore);
    ASSERT_EQ(::chown(path.c_str(), kServiceUser, kServiceUser), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const uid_t folder_owner = c.service_owns_folder ? kServiceUser : 0;
    ASSERT_EQ(::chown(dir.path().c_str(), folder_owner, folder_owner), 0);

    // The other user opens the file, then reads through that descriptor once told to.
    const std::string id = std::to_string(kReader);
    Process reader(kSetpriv,
                   Args{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c",
                        "exec 3<\"$1\" || exit 9; echo opened; "
                        "while [ ! -e \"$2\" ]; do sleep 0.02; done; cat <&3",
                        "sh", path.string(), (dir.path() / "read-now").string()},
                   {});
    ASSERT_TRUE(reader.waitFor(
        [](const std::string& o, const std::string&) { return o.starts_with("opened\n"); }, 10s))
        << reader.err();

    if (c.service_owns_folder) {
      auto child = startAsServiceUser();
      ASSERT_TRUE(cycles(*child, 2)) << child->out();
      child->stop();
      EXPECT_EQ(count(child->out(), kSaveError), 0u) << child->out();
      const StateRead saved = ReadState(path);
      ASSERT_FALSE(saved.error) << saved.error->message;
      EXPECT_FALSE(saved.state.Tokens.AccessToken.empty());
      EXPECT_EQ(lstatOf(path).st_mode & 07777, 0600u);
    } else {
      const auto run = runAsServiceUser({});
      EXPECT_EQ(run.status, 255) << run.out << run.err;
      EXPECT_EQ(count(run.out,
                      "level=error msg=\"Error opening statefile\" error=\"kestrune.state: "
                      "readable by others before; recreate it with mode 600\""),
                1u)
          << run.out;
      EXPECT_EQ(count(run.err, "events received"), 0u);
      EXPECT_EQ(lstatOf(path).st_mode & 07777, 0644u) << "left as it was";
    }
    dir.write("read-now", "");
    EXPECT_EQ(reader.wait(10s), 0);
    EXPECT_EQ(reader.out(), "opened\n" + kBefore)
        << "the held descriptor reads only what was there";
  }
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

// Root runs the service once by hand in the service user's folder; the service user's next start
// still opens the file and resumes from what root saved.
TEST_F(StateFileRun, RootSaveThenServiceUserStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  ASSERT_TRUE(fs::exists(kSetpriv)) << "setpriv (util-linux) is missing";
  const auto path = dir.path() / "kestrune.state";
  ASSERT_EQ(::chown(dir.path().c_str(), kServiceUser, kServiceUser), 0);
  {
    auto service = startAsServiceUser();
    ASSERT_TRUE(cycles(*service, 1)) << service->out();
    service->stop();
  }
  auto by_root = start({});
  ASSERT_TRUE(cycles(*by_root, 2)) << by_root->out();
  by_root->stop();
  const struct stat st = lstatOf(path);
  EXPECT_EQ(st.st_uid, kServiceUser);
  EXPECT_EQ(st.st_gid, kServiceUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const TimeValue saved_by_root = ReadState(path).state.LastTimestamp;
  ASSERT_FALSE(saved_by_root.isZero());

  auto service = startAsServiceUser();
  ASSERT_TRUE(cycles(*service, 2)) << service->out();
  service->stop();
  EXPECT_EQ(count(service->out(), "level=error"), 0u) << service->out();
  EXPECT_GE(ReadState(path).state.LastTimestamp.unix_seconds, saved_by_root.unix_seconds);
}

}  // namespace
}  // namespace kestrune
