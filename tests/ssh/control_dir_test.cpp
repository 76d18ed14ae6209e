// The control directory: created private, refused when someone else prepared the way to it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "ssh/control_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::HasSubstr;

namespace {

// Chooses control directories inside a temporary tree, with the user ids, process id and parent
// folders supplied through places, so both the unprivileged and the root rules can be tried. The
// unprivileged rules use a per-user base folder with a subfolder named after the process id. The
// returned ControlDir owns that subfolder and removes it when destroyed, leaving the base.
// Changing a mode and checking the path length are tested separately.
class ControlDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-ctldir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    // A test run as root pretends to be uid 1 here, while the target ids stay the real ones, so
    // that the folders it creates still pass the ownership check.
    places.euid = ::geteuid() == 0 ? 1 : ::geteuid();  // the unprivileged rules
    places.target_uid = ::geteuid();
    places.target_gid = ::getegid();
    places.pid = 4242;
    places.tmp_dir = tmp;
    places.run_base = tmp + "/run";
    base = tmp + fmt::format("/velmora-{}", places.target_uid);
  }
  void TearDown() override { fs::remove_all(tmp); }

  unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // lstat reports on a link itself, not on its target. The mask drops the file type and keeps
    // the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  // Returns the refusal's text. An unexpected success fails the test and returns an empty string.
  std::string refusal() {
    try {
      ControlDir d = choose_control_dir(places);
      ADD_FAILURE() << "accepted " << d.path();
      return "";
    } catch (const Error& e) {
      return e.full();
    }
  }

  std::string tmp, base;
  ControlDirPlaces places;
};

// The umask is cleared so that 0700 must come from the code under test and not from the
// environment. The file written inside makes the removal deal with a directory that is not empty.
TEST_F(ControlDirTest, CreatesPrivateDirectoriesAndRemovesThem) {
  ::umask(0);
  std::string path;
  {
    ControlDir d = choose_control_dir(places);
    path = d.path();
    EXPECT_EQ(path, base + "/4242");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(path), 0700u);
    std::ofstream(path + "/control") << "x";
  }
  ::umask(022);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(base));
}

TEST_F(ControlDirTest, LeftoverOfSamePidIsReplaced) {
  // This also creates the base with ordinary permissions, so it must be set to 0700 afterwards or
  // the base would be refused.
  fs::create_directories(base + "/4242/old");
  ::chmod(base.c_str(), 0700);
  ControlDir d = choose_control_dir(places);
  EXPECT_FALSE(fs::exists(d.path() + "/old"));
}

TEST_F(ControlDirTest, RefusesBaseThatIsNotPrivate) {
  fs::create_directories(tmp + "/elsewhere");
  fs::create_directory_symlink(tmp + "/elsewhere", base);
  EXPECT_THAT(refusal(), HasSubstr(fmt::format("create control directory: {} is a symbolic link", base)));
  // The refusal must come before anything is created behind the link.
  EXPECT_FALSE(fs::exists(tmp + "/elsewhere/4242"));

  // Removes only the link, freeing the name for a real folder.
  fs::remove(base);
  fs::create_directory(base);
  ::chmod(base.c_str(), 0755);
  EXPECT_THAT(refusal(), HasSubstr(fmt::format("{} has mode 0755, not 0700", base)));

  ::chmod(base.c_str(), 0700);
  // The base is now acceptable, so the leftover process folder is cleared. The link inside it must
  // be deleted without touching the folder it points to.
  fs::create_directory(base + "/4242");
  fs::create_directory_symlink(tmp + "/elsewhere", base + "/4242/link");
  std::ofstream(tmp + "/elsewhere/keep") << "x";
  { ControlDir d = choose_control_dir(places); }
  EXPECT_TRUE(fs::exists(tmp + "/elsewhere/keep")) << "removal followed a symbolic link";
}

TEST_F(ControlDirTest, RefusesBaseOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directory(base);
  ::chmod(base.c_str(), 0700);
  ASSERT_EQ(::chown(base.c_str(), 12345, 12345), 0);
  EXPECT_THAT(refusal(), HasSubstr(fmt::format("{} is owned by uid 12345, not {}", base, places.target_uid)));
}

TEST_F(ControlDirTest, RootHandsTheDirectoryToTheTargetUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Selects the root rules, which the fixture otherwise avoids. The directory then lies under
  // run_base and belongs to the target's uid and gid.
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
  // The parent stays open to traversal so that the target user can reach the private 0700 folder
  // below it.
  EXPECT_EQ(mode_of(tmp + "/run"), 0755u);

  // /run/velmora unusable: the per-user folder under the temporary directory, also handed over.
  places.run_base = tmp + "/no/such/file/x";
  // Permissions would not stop root, but a regular file in the middle of the path makes creating
  // run_base impossible.
  std::ofstream(tmp + "/no") << "a file where a folder should be";
  ControlDir fallback = choose_control_dir(places);
  EXPECT_EQ(fallback.path(), tmp + "/velmora-12345/4242");
  ASSERT_EQ(::lstat((tmp + "/velmora-12345").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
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
