// The control directory: created private, refused when someone else prepared the way to it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "ssh/control_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::HasSubstr;

namespace {

class ControlDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    places.euid = ::geteuid() == 0 ? 1 : ::geteuid();  // the unprivileged rules
    places.target_uid = ::geteuid();
    places.target_gid = ::getegid();
    places.pid = 4242;
    places.tmp_dir = tmp;
    places.run_base = tmp + "/run";
    base = tmp + fmt::format("/velmora-{}", places.target_uid);
  }

  unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // lstat reports on a link itself, not on its target. The mask drops the file type and keeps
    // the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  TempDir temp_;
  std::string tmp = temp_.path(), base;
  ControlDirPlaces places;
};

TEST_F(ControlDirTest, CreatesPrivateDirectoriesAndRemovesThem) {
  const std::string rt = tmp + "/rt";
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  ::umask(0);
  for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional(rt)}) {
    SCOPED_TRACE(runtime.value_or("no runtime folder"));
    places.runtime_dir = runtime;
    std::string path;
    {
      ControlDir d = choose_control_dir(places);
      path = d.path();
      EXPECT_EQ(fs::path(path).parent_path(), runtime.value_or(tmp));
      EXPECT_EQ(fs::path(path).filename().string().rfind("velmora-", 0), 0u) << path;
      EXPECT_EQ(mode_of(path), 0700u);
      std::ofstream(path + "/control") << "x";
      EXPECT_NE(choose_control_dir(places).path(), path) << "a second run shares the folder";
    }
    EXPECT_FALSE(fs::exists(path));
  }
  ::umask(022);
}

// Whatever another user put at the old per-user name in the shared folder beforehand, the run
// gets a folder of its own and leaves that one alone.
TEST_F(ControlDirTest, TheOldPerUserNameMadeByAnotherUserIsNoObstacle) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&] { fs::create_directory_symlink(tmp + "/elsewhere", base); }, false},
      {"a folder others may write", [&] {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0777);
       }, false},
      {"another user's private folder", [&] {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0700);
         ASSERT_EQ(::chown(base.c_str(), 12345, 12345), 0);
       }, true},
  };
  fs::create_directories(tmp + "/elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(base);
    c.make();
    ControlDir d = choose_control_dir(places);
    EXPECT_EQ(fs::path(d.path()).parent_path(), tmp);
    // Neither the old name itself nor anything below it (a new folder's random part may well
    // begin with the digits of the uid, so a bare prefix says nothing).
    EXPECT_NE(d.path(), base);
    EXPECT_NE(d.path().rfind(base + "/", 0), 0u) << d.path();
    EXPECT_TRUE(fs::is_empty(tmp + "/elsewhere"));
  }
}

TEST_F(ControlDirTest, RemovalNeverFollowsALinkInside) {
  fs::create_directories(tmp + "/elsewhere");
  std::ofstream(tmp + "/elsewhere/keep") << "x";
  {
    ControlDir d = choose_control_dir(places);
    fs::create_directory_symlink(tmp + "/elsewhere", d.path() + "/link");
  }
  EXPECT_TRUE(fs::exists(tmp + "/elsewhere/keep")) << "removal followed a symbolic link";
}

TEST_F(ControlDirTest, RootsLeftoverOfSamePidIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  places.euid = 0;
  fs::create_directories(tmp + "/run/4242/old");
  ::chmod((tmp + "/run").c_str(), 0755);
  ControlDir d = choose_control_dir(places);
  EXPECT_EQ(d.path(), tmp + "/run/4242");
  EXPECT_FALSE(fs::exists(d.path() + "/old"));
}

TEST_F(ControlDirTest, RootHandsTheDirectoryToTheTargetUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  places.euid = 0;
  places.target_uid = 12345;
  places.target_gid = 12346;
  ControlDir d = choose_control_dir(places);
  EXPECT_EQ(d.path(), tmp + "/run/4242");
  struct stat st {};
  ASSERT_EQ(::lstat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(mode_of(tmp + "/run"), 0755u);

  // /run/velmora unusable: a fresh folder in the temporary directory, also handed over.
  places.run_base = tmp + "/no/such/file/x";
  std::ofstream(tmp + "/no") << "a file where a folder should be";
  ControlDir fallback = choose_control_dir(places);
  EXPECT_EQ(fs::path(fallback.path()).parent_path(), tmp);
  ASSERT_EQ(::lstat(fallback.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A folder name swapped for a symbolic link between our mkdir and the mode change: the change
// is refused and the link's target keeps its mode.
TEST_F(ControlDirTest, ModeChangeNeverFollowsASwappedLink) {
  const std::string target = tmp + "/elsewhere", swapped = tmp + "/swapped";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so the mode is set again to make the later comparison
  // exact.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), swapped.c_str()), 0);
  try {
    set_dir_mode(swapped, 0700);
    ADD_FAILURE() << "followed the link";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "open " + swapped + ": Not a directory");  // O_DIRECTORY with O_NOFOLLOW
  }
  EXPECT_EQ(mode_of(target), 0755u);

  // The same call on the real folder succeeds, so the refusal above was due to the link.
  set_dir_mode(target, 0700);
  EXPECT_EQ(mode_of(target), 0700u);
}

TEST(ControlPath, LengthFitsSshUnixSocket) {
  // Exactly 90 bytes is accepted; the added slash below makes 91, the first length refused.
  check_control_path(std::string(90, 'a'));
  try {
    check_control_path("/" + std::string(90, 'a'));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), HasSubstr("is too long for a Unix socket (91 bytes, ssh needs at most 90)"));
  }
}

}  // namespace
