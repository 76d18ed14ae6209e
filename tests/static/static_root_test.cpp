// The executable alone in an empty root answers --version: it needs no file of the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common_support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(StaticExecutable, RunsAloneInAnEmptyRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  const TempDir temp;
  const fs::path root = temp.path();
  fs::copy_file(VELMORA_BIN, root / "velmora");

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(120);
    char* const argv[] = {const_cast<char*>("velmora"), const_cast<char*>("--version"), nullptr};
    char* const envp[] = {nullptr};
    ::execve("/velmora", argv, envp);
    ::_exit(121);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  pollfd pfd{out[0], POLLIN, 0};
  while (::poll(&pfd, 1, 30000) > 0) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // a no-op when it has already exited
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(velmora \d+\.\d+\.\d+\n)"))) << text;
}
