#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class PrivateFiles : public ::testing::Test {
 protected:
  TempDir temp_;
  std::string dir_ = temp_.path();
};

// Two spellings of one path compare equal by their text alone; a ".." or a change between
// absolute and relative never does.
TEST(PathText, SamePathByItsParts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/run/velmora", "/run/velmora", true},
      {"/run/velmora/", "/run//velmora", true},
      {"/run/./velmora", "/run/velmora/.", true},
      {"/", "//", true},
      {"run/velmora", "./run/velmora", true},
      {"/run/velmora", "run/velmora", false},
      {"/run/velmora", "/run/velmora2", false},
      {"/run/x/../velmora", "/run/velmora", false},
      {"", "/", false},
      {"", ".", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmora::same_path(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(velmora::same_path(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

// A tree is removed level by level without following a link: what a link inside points at
// stays, whether it names a folder or a file.
TEST_F(PrivateFiles, RemoveTreeNeverFollowsALink) {
  const std::string keep = dir_ + "/keep";
  fs::create_directories(keep + "/inner");
  std::ofstream(keep + "/inner/file") << "kept";
  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/a/b/c");
  std::ofstream(tree + "/a/b/c/f") << "x";
  std::ofstream(tree + "/top") << "x";
  fs::create_directory_symlink(keep, tree + "/a/to_folder");
  fs::create_symlink(keep + "/inner/file", tree + "/a/b/to_file");
  velmora::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(keep + "/inner/file"));
  // The path itself may be a link: the link goes, never its target.
  fs::create_directory_symlink(keep, dir_ + "/link");
  velmora::remove_tree(dir_ + "/link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link")));
  EXPECT_TRUE(fs::exists(keep + "/inner/file"));
  velmora::remove_tree(dir_ + "/missing");  // nothing to do, no error
}

// As root, a record file is read only when it is root's own regular file that nobody else may
// write; as anyone, a link is refused and a missing file is none.
TEST_F(PrivateFiles, TrustedFileReads) {
  const std::string f = dir_ + "/f";
  std::ofstream(f) << "data";
  ::chmod(f.c_str(), 0644);
  EXPECT_EQ(velmora::read_trusted_file(f), "data");
  EXPECT_EQ(velmora::read_trusted_file(dir_ + "/none"), std::nullopt);
  fs::create_symlink(f, dir_ + "/l");
  EXPECT_THROW(velmora::read_trusted_file(dir_ + "/l"), velmora::Error);
  if (::geteuid() != 0) return;
  ::chmod(f.c_str(), 0664);
  EXPECT_THROW(velmora::read_trusted_file(f), velmora::Error);
  ::chmod(f.c_str(), 0644);
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  try {
    velmora::read_trusted_file(f);
    ADD_FAILURE();
  } catch (const velmora::Error& e) {
    EXPECT_EQ(e.full(), "unsafe file " + f + ": it belongs to uid 65534");
  }
}

// A record folder is refused when someone else could change what is in it: a link, a file,
// a folder another user owns, one that group or others may write. The user's own folder (and,
// for root, root's) passes. Run as root and as an ordinary user: each sees the other's folder
// refused.
TEST_F(PrivateFiles, PrivateFolderRule) {
  const bool root = ::geteuid() == 0;
  const uid_t other = root ? 65534 : 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"own", 0700, false, nullptr},
      {"own-readable", 0755, false, nullptr},
      {"group-writable", 0770, false, "group or others may write to it"},
      {"others-writable", 0703, false, "group or others may write to it"},
      {"sticky-open", 01777, false, "group or others may write to it"},
      {"theirs", 0700, true, "it belongs to another user"},
      {"theirs-readable", 0755, true, "it belongs to another user"},
  };
  auto refusal_of = [](const std::string& dir) -> std::string {
    try {
      velmora::check_private_dir(dir);
      return "";
    } catch (const velmora::Error& e) {
      return e.full();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/" + c.name;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.other_owner) {
      if (!root) continue;  // only root can hand a folder to someone else
      ASSERT_EQ(::chown(d.c_str(), other, other), 0);
    }
    EXPECT_EQ(refusal_of(d), c.refusal ? "unsafe folder " + d + ": " + c.refusal : "");
  }
  if (!root) {
    // An ordinary user's record folder must not be root's either.
    EXPECT_EQ(refusal_of("/"), "unsafe folder /: it belongs to another user");
  }
  fs::create_directories(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  EXPECT_EQ(refusal_of(dir_ + "/link"), "unsafe folder " + dir_ + "/link: it is a symbolic link");
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(refusal_of(dir_ + "/file"), "unsafe folder " + dir_ + "/file: it is not a folder");
  EXPECT_EQ(refusal_of(dir_ + "/missing").rfind("unsafe folder " + dir_ + "/missing: ", 0), 0u);
  // The creating form makes a missing folder with the private mode and then applies the rule.
  const std::string made = dir_ + "/made/deeper";
  velmora::ensure_private_dir(made);
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
            root ? fs::perms(0755) : fs::perms::owner_all);
  if (root) {
    ASSERT_EQ(::chown(made.c_str(), other, other), 0);
    EXPECT_THROW(velmora::ensure_private_dir(made), velmora::Error);
  }
}

// Who can change a folder: every folder on the way must be root's and closed to others (a
// sticky folder such as /tmp excepted above the last part); a missing part ends the walk.
TEST_F(PrivateFiles, RootOnlyPathFaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root";
  ::chmod(dir_.c_str(), 0755);
  fs::create_directories(dir_ + "/ok/deeper");
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/ok/deeper"), std::nullopt);
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/ok/not/yet"), std::nullopt);
  fs::create_directories(dir_ + "/sticky/in");
  ::chmod((dir_ + "/sticky").c_str(), 01777);
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/sticky/in"), std::nullopt);
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/sticky"),
            dir_ + "/sticky may be written by group or others");
  fs::create_directories(dir_ + "/group/in");
  ::chmod((dir_ + "/group").c_str(), 0775);
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/group/in"),
            dir_ + "/group may be written by group or others");
  fs::create_directories(dir_ + "/theirs/in");
  ::chown((dir_ + "/theirs").c_str(), 65534, 65534);
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/theirs/in"), dir_ + "/theirs belongs to uid 65534");
  // A root link that leads into another user's folder: the folder it resolves to counts.
  fs::create_directory_symlink(dir_ + "/theirs/in", dir_ + "/ok/link");
  EXPECT_EQ(velmora::root_only_path_fault(dir_ + "/ok/link"), dir_ + "/theirs belongs to uid 65534");
}

}  // namespace
