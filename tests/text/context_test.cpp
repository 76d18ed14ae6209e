#include "config/user.hpp"
#include "text/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"

namespace fs = std::filesystem;
using velmora::Error;

namespace {

using Chain = std::vector<std::string>;

}  // namespace

TEST(RequireHelpers, ValueOrSingleMessage) {
  EXPECT_EQ(velmora::require_helper_first_line(std::string("LISTEN 1")), "LISTEN 1");
  EXPECT_EQ(velmora::require_netd_tun_fd(std::optional<int>(7)), 7);
  EXPECT_EQ(velmora::require_listen_line(std::string_view("127.0.0.1:5"), "LISTEN 127.0.0.1:5"),
            "127.0.0.1:5");
  struct Case {
    Error error;
    Chain chain;
  } cases[] = {
      {thrown_error([] { velmora::require_known_user(std::nullopt, " bob "); }),
       {"unknown user  bob "}},
      {thrown_error([] { velmora::require_service_user(std::nullopt, "svc"); }),
       {"unknown service user svc"}},
      {thrown_error([] { velmora::require_helper_first_line(std::nullopt); }),
       {"helper exited before LISTEN"}},
      {thrown_error([] { velmora::require_upload_stdin(std::optional<int>()); }),
       {"helper upload stdin"}},
      {thrown_error([] { velmora::require_listen_line(std::nullopt, "bash: \"x\"\tnot found\r"); }),
       {R"(helper: unexpected first line "bash: \"x\"\tnot found\r")"}},
      {thrown_error([] { velmora::require_netd_tun_fd(std::optional<int>()); }),
       {"velmora-netd did not send a TUN fd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.chain(), c.chain);
    EXPECT_EQ(c.error.os_error(), 0);
  }
}

TEST(RequireHelpers, KnownUserTranslatesOnlyItsWord) {
  velmora::Lang before = velmora::current_lang();
  velmora::set_current_lang(velmora::Lang::ru);
  Error e = thrown_error([] { velmora::require_known_user(std::nullopt, "1000"); });
  velmora::set_current_lang(before);
  EXPECT_EQ(e.full(), "неизвестный пользователь 1000");
}

TEST(AddContext, OuterTextOverTheSystemError) {
  auto os_fail = [] { throw Error::os(EACCES); };
  struct Case {
    Error error;
    Chain chain;
  } cases[] = {
      {thrown_error([&] {
         velmora::add_run_context({"timeout", "5", "resolvectl", "revert"}, os_fail);
       }),
       {"run timeout 5 resolvectl revert", "Permission denied"}},
      {thrown_error([&] { velmora::add_run_context_systemctl({"daemon-reload"}, os_fail); }),
       {"run systemctl daemon-reload", "Permission denied"}},
      {thrown_error([&] {
         velmora::add_run_context_isolate({"link", "set", "lo", "up"}, os_fail);
       }),
       {"run ip link set lo up", "Permission denied"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.chain(), c.chain);
    EXPECT_EQ(c.error.os_error(), EACCES);
  }
  // On success the value passes through unchanged and no text is built.
  EXPECT_EQ(velmora::add_run_context({"true"}, [] { return 42; }), 42);
}

TEST(AddContext, OpenMissingFile) {
  const std::string path = "/nonexistent/velmora-test/file";
  Error e = thrown_error([&] {
    velmora::add_open_context(path, [&] {
      std::FILE* f = std::fopen(path.c_str(), "re");
      if (!f) velmora::throw_os_error("fopen");
      std::fclose(f);
    });
  });
  ASSERT_GE(e.chain().size(), 2u);
  EXPECT_EQ(e.chain().front(), "open " + path);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.chain().back(), "No such file or directory");
}

class PathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "dirs" / "nft");
    std::ofstream(dir_ / "real" / "nft-binary") << "";  // no execute bit on purpose
    fs::create_symlink(dir_ / "real" / "nft-binary", dir_ / "bin" / "nft");
    fs::create_symlink(dir_ / "real" / "missing", dir_ / "bin" / "dangling");
    const char* p = std::getenv("PATH");
    if (p) old_path_ = p;
  }
  void TearDown() override {
    old_path_ ? ::setenv("PATH", old_path_->c_str(), 1) : ::unsetenv("PATH");
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
  std::optional<std::string> old_path_;
};

TEST_F(PathLookup, FindsRegularFilesThroughLinks) {
  const std::string bin = (dir_ / "bin").string(), dirs = (dir_ / "dirs").string();
  EXPECT_TRUE(velmora::is_command_in_dirs(bin, "nft"));
  // The search has to get past a missing folder and a folder named nft before it reaches bin,
  // whose trailing slash must do no harm.
  EXPECT_TRUE(velmora::is_command_in_dirs("/nowhere:" + dirs + ":" + bin + "/", "nft"));
  EXPECT_FALSE(velmora::is_command_in_dirs(dirs, "nft"));  // a folder does not count
  EXPECT_FALSE(velmora::is_command_in_dirs(bin, "dangling"));
  EXPECT_FALSE(velmora::is_command_in_dirs(bin, "ip6tables-none"));
  // An empty name joined to a folder would give the folder itself, so it must count as not found.
  EXPECT_FALSE(velmora::is_command_in_dirs(bin, ""));
  // An empty entry is the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "real");
  // The results are kept and checked only after the working folder is back, because TearDown
  // deletes the tree that holds real.
  bool in_cwd = velmora::is_command_in_dirs("/nowhere::/also-nowhere", "nft-binary");
  bool in_cwd_not_listed = velmora::is_command_in_dirs("/nowhere", "nft-binary");
  fs::current_path(cwd);
  EXPECT_TRUE(in_cwd);
  EXPECT_FALSE(in_cwd_not_listed);

  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_TRUE(velmora::is_command_in_path("nft"));
  ::unsetenv("PATH");
  // An unset PATH means no folders to search. TearDown brings the old value back.
  EXPECT_FALSE(velmora::is_command_in_path("nft"));
}
