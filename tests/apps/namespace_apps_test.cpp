// The namespace report of `apps`, over a /proc of the test's own.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/namespace_apps.hpp"
#include "apps/run.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class NamespaceApps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run at the same time out of each other's tree.
    root = fs::temp_directory_path() / fmt::format("velmora-nsapps-{}", ::getpid());
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void process(uint32_t pid, const std::string& ns, const std::string& comm) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir / "ns");
    // The link dangles, as its target is only a label in the form the kernel uses. Processes with
    // the same label count as being in the same network namespace.
    fs::create_symlink(ns, dir / "ns" / "net");
    // Without a comm file the report has to fall back to "pid N" as the name.
    if (!comm.empty()) std::ofstream(dir / "comm") << comm << "\n";
  }
  std::string report(uint32_t holder, bool all, std::optional<UserAccount> user = std::nullopt) {
    std::ostringstream out;
    // The broker path in the state differs from the one passed beside it; the expected report
    // shows the latter, so the two cannot be mixed up unnoticed.
    list_namespace_apps(IsolateState{"/from/file.sock", holder, "velmora0"}, "/derived/isolate.sock", all, user, out,
                        root.string());
    return out.str();
  }
  fs::path root;
};

TEST_F(NamespaceApps, ListsTheProcessesOfTheHoldersNamespaceButNotTheHolder) {
  process(100, "net:[4026532001]", "velmora");
  process(205, "net:[4026532001]", "firefox-with-a-very-long-name");
  process(201, "net:[4026532001]", "curl");
  process(150, "net:[4026532001]", "");
  process(300, "net:[4026531840]", "sshd");
  // /proc also holds entries that are not pids, and the scan has to pass over them.
  fs::create_directories(root / "self");
  const uint32_t me = ::geteuid();
  // Rows go by name, not by pid: curl 201, firefox 205, then pid 150. Left out are the holder
  // itself, 100, and 300, whose link carries another label.
  EXPECT_EQ(report(100, false),
            fmt::format("filter: allow (rootless network namespace)\n"
                        "isolate: holder=100 broker=/derived/isolate.sock\n"
                        "\n"
                        "app                      pid      uid  namespace\n"
                        "curl                     201  {0:>7}  vpn\n"
                        "firefox-with-a-very…     205  {0:>7}  vpn\n"
                        "pid 150                  150  {0:>7}  vpn\n"
                        "\n"
                        "showing applications inside the tunnel namespace\n",
                        me));
  EXPECT_THAT(report(100, true), ::testing::Not(HasSubstr("showing applications")));
  // The fake processes belong to the uid running the test, so one uid higher owns none of them and
  // the list comes out empty.
  UserAccount other{"other", "/home/other", me + 1, me + 1};
  EXPECT_THAT(report(100, true, other),
              ::testing::EndsWith("user: other (uid " + std::to_string(me + 1) +
                                  ")\n\nno applications in the tunnel namespace; start one with 'velmora run <app>'\n"));
}

TEST_F(NamespaceApps, AGoneHolderIsReportedNotFailed) {
  // No directory exists for 4242, so reading its namespace link fails with ENOENT. The text ends
  // up in the report and nothing is thrown.
  EXPECT_THAT(report(4242, false), ::testing::EndsWith("isolate holder is not running: No such file or directory\n"));
}

TEST(BackgroundUp, PassesOnlyTheOptionsGiven) {
  UpArgs a;
  a.host = "alice@example.test";
  a.mode = RoutingMode::isolate;
  a.dns_server = "10.0.0.1";
  a.instance = "4242";
  // Options left unset must not appear at all. The mode goes back to its command-line spelling,
  // and the order of the words is fixed.
  EXPECT_THAT(background_up_args(a), ElementsAre("up", "--host", "alice@example.test", "--mode", "isolate",
                                                 "--dns-server", "10.0.0.1", "--instance", "4242"));
  UpArgs file;
  file.profile_args.profile_file = "/no/such/profile.toml";
  EXPECT_THAT(background_up_args(file), ElementsAre("up", "--profile-file", "/no/such/profile.toml"));
}

}  // namespace
