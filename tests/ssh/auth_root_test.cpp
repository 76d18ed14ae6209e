// As root acting for an ordinary user, the files that a profile names (the password file, the
// helper executable) are opened with that user's rights: root never reads on the user's behalf
// a file that the user could not read (its owner's or its group's rights included).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "ssh/auth.hpp"
#include "ssh/helper.hpp"

namespace fs = std::filesystem;

TEST(ProfileFiles, OpenedWithTheTargetUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const TempDir temp;
  const std::string dir = temp.path();
  fs::permissions(dir, fs::perms(0755));
  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string secret = file("secret", "root's own\n", 0600);
  const std::string group_secret = file("group-secret", "root's group\n", 0640);  // group root
  const std::string shared = file("shared", "users password\n", 0644);
  // The invoking user, as sudo leaves it; the later tests of this program see the environment
  // they were started with again.
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    Restore() {
      for (const char* n : {"PKEXEC_UID", "SUDO_USER", "SUDO_UID", "SUDO_GID"}) {
        const char* v = std::getenv(n);
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Restore() {
      for (const auto& [n, v] : saved) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
    }
  } restore;
  ::unsetenv("PKEXEC_UID");
  ::setenv("SUDO_USER", "nobody", 1);
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);

  velmora::Config c;
  for (const std::string& refused : {secret, group_secret}) {
    SCOPED_TRACE(refused);
    c.password_file = refused;
    try {
      velmora::read_password_file(c);
      ADD_FAILURE() << "root read the file for the user";
    } catch (const velmora::Error& e) {
      EXPECT_EQ(e.full(), "read password file " + refused + ": Permission denied");
    }
    EXPECT_THROW(velmora::sha256_file(refused, /*named_by_profile=*/true), velmora::Error);
    EXPECT_NO_THROW(velmora::sha256_file(refused));  // our own build is read as we are
  }
  c.password_file = shared;
  EXPECT_EQ(velmora::read_password_file(c), "users password");
  EXPECT_EQ(velmora::sha256_file(shared, true), velmora::sha256_file(shared));
}
