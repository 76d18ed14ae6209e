#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "common/log.hpp"

namespace lg = velmora::log;

namespace {

// Runs `body` in a child process whose standard error is a pipe, with NO_COLOR set to
// `no_color` (unset when null), and returns what it wrote there. The logger is process-wide
// and set up once, so every case needs a fresh process.
std::string stderr_of_child(const char* no_color, const std::function<void()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    no_color ? ::setenv("NO_COLOR", no_color, 1) : ::unsetenv("NO_COLOR");
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// One event of every level, most severe first.
void log_all_levels() {
  lg::error("velmora", "e");
  lg::warn("velmora", "w");
  lg::info("velmora", "i");
  lg::debug("velmora", "d");
  lg::trace("velmora", "t");
}

// The messages of the lines written, in order ("ewi" for error, warn and info).
std::string messages(const std::string& out) {
  std::string got;
  size_t pos = 0;
  while ((pos = out.find(": ", pos)) != std::string::npos) {
    got += out[pos + 2];
    pos = out.find('\n', pos);
  }
  return got;
}

}  // namespace

TEST(Log, PlainLineFormat) {
  std::string out = stderr_of_child("1", [] {
    lg::init_logging("info");
    lg::info("velmora::ssh", "hello");
    lg::warn("velmora", "careful {}", 3);
    lg::error("velmora::routes", "bad");
  });
  std::regex info(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora::ssh: hello$)");
  std::regex warn(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN velmora: careful 3$)");
  std::regex error(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR velmora::routes: bad$)");
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], warn)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], error)) << lines[2];
  EXPECT_EQ(out.back(), '\n');
}

TEST(Log, ColourUnlessNoColorIsNonEmpty) {
  auto body = [] {
    lg::init_logging("info");
    lg::info("velmora::ssh", "hello");
  };
  for (const char* no_color : {static_cast<const char*>(nullptr), ""}) {
    std::string out = stderr_of_child(no_color, body);
    EXPECT_NE(out.find("\x1b["), std::string::npos) << (no_color ? "empty" : "unset");
    // Without the escape codes it is the plain line.
    std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_match(
        plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora::ssh: hello\n)")))
        << plain;
  }
  EXPECT_EQ(stderr_of_child("1", body).find('\x1b'), std::string::npos);
}

TEST(Log, LevelWordsFilterEvents) {
  struct Case {
    const char* word;
    const char* written;
  } cases[] = {
      {"off", ""},     {"error", "e"},    {"warn", "ew"},   {"info", "ewi"},
      {"INFO", "ewi"}, {"Info", "ewi"},   {"debug", "ewid"}, {"trace", "ewidt"},
      {"TRACE", "ewidt"},
  };
  for (const auto& c : cases) {
    std::string out = stderr_of_child("1", [&] {
      lg::init_logging(c.word);
      log_all_levels();
    });
    EXPECT_EQ(messages(out), c.written) << c.word << ": " << out;
  }
  EXPECT_EQ(stderr_of_child("1", [] {
              lg::init_logging("off");
              lg::write(lg::Level::error, "velmora", "direct");
            }),
            "");
}

TEST(Log, NothingBeforeSetUpAndSecondSetUpIgnored) {
  std::string out = stderr_of_child("1", [] {
    lg::error("velmora", "x");  // dropped: no logger yet
    lg::write(lg::Level::error, "velmora", "x");
    lg::init_logging("warn");
    lg::init_logging("trace");  // changes nothing
    log_all_levels();
  });
  EXPECT_EQ(messages(out), "ew") << out;
}
