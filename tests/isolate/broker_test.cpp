// The namespace broker and its client over a real Unix socket, in this process: exit statuses,
// the environment the application gets, and every way a peer can get it wrong.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fdpass.hpp"
#include "common/jsonline.hpp"
#include "common_support/error_of.hpp"
#include "common_support/file_text.hpp"
#include "isolate/broker.hpp"
#include "isolate/holder.hpp"
#include "isolate/records.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::file_text;

namespace {

// A broker socket that serves `count` connections, one thread each, and keeps their errors.
class Broker {
 public:
  // The socket is bound before the thread starts, so a client can connect as soon as the
  // constructor returns. One thread accepts the connections in turn, which puts errors_ in the
  // order of connecting.
  explicit Broker(int count = 1) {
    dir_ = fs::temp_directory_path() / fmt::format("velmora-brokertest-{}-{}", ::getpid(), serial_++);
    fs::create_directories(dir_);
    path_ = (dir_ / "isolate.sock").string();
    listener_ = bind_broker_listener(path_);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        try {
          serve_broker_connection(std::move(conn));
          errors_.push_back("");
        } catch (const Error& e) {
          errors_.push_back(e.full());
        }
      }
    });
  }
  ~Broker() {
    // The thread ends only after `count` connections, so a test that makes fewer blocks here. The
    // join also has to come before the folder and the members the thread uses go away.
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // The served connections' errors ("" for none); waits for the server thread.
  std::vector<std::string> errors() {
    // errors_ has no mutex: the join is what orders the server's writes before this read. Later
    // calls, and the destructor, find the thread no longer joinable and skip it.
    if (thread_.joinable()) thread_.join();
    return errors_;
  }
  // A raw connection, as a client that does not follow the protocol.
  UniqueFd connect() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw Error::os(errno);
    return fd;
  }

 private:
  // Several brokers can live in one process, so the pid alone would not keep their folders apart.
  static inline int serial_ = 0;
  fs::path dir_;
  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
  std::vector<std::string> errors_;
};

TEST(Broker, TheApplicationsExitStatusComesBack) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 7", 7}, {"exit 0", 0}, {"exit 255", 255}, {"kill -TERM $$", 1}};
  for (const auto& c : cases) {
    Broker broker;
    int code = -1;
    EXPECT_EQ(error_of([&] { code = run_via_broker(broker.path(), {"sh", "-c", c.script}, std::nullopt); }), "");
    EXPECT_EQ(code, c.code) << c.script;
    EXPECT_EQ(broker.errors(), std::vector<std::string>{""});
  }
}

TEST(Broker, TheApplicationGetsTheCallersEnvironmentAndDirectoryWithoutThePassword) {
  Broker broker;
  ::setenv("ASKPASS_SECRET", "s3cret", 1);
  ::setenv("ASKPASS_MODE", "1", 1);
  ::setenv("VELMORA_BROKER_TEST", "carried", 1);
  const std::string out = broker.file("env.txt");
  int code = run_via_broker(broker.path(), {"sh", "-c", "env > " + out + "; pwd >> " + out}, std::nullopt);
  ::unsetenv("ASKPASS_SECRET");
  ::unsetenv("ASKPASS_MODE");
  ::unsetenv("VELMORA_BROKER_TEST");
  EXPECT_EQ(code, 0);
  const std::string env = file_text(out);
  EXPECT_THAT(env, HasSubstr("VELMORA_BROKER_TEST=carried"));
  EXPECT_THAT(env, Not(HasSubstr("ASKPASS")));
  EXPECT_THAT(env, HasSubstr(fs::current_path().string() + "\n"));
}

TEST(Broker, ARequestThatNamesThePasswordNeverPassesIt) {
  Broker broker;
  UniqueFd fd = broker.connect();
  const std::string out = broker.file("env.txt");
  send_run_request(fd.get(), RunRequest{{"sh", "-c", "env > " + out}, "", {{"ASKPASS_SECRET", "x"}, {"ASKPASS_MODE", "1"}, {"A", "1"}, {"A", "2"}}});
  const int stdio[3] = {0, 1, 2};
  send_fds(fd.get(), stdio);
  EXPECT_TRUE(recv_run_reply(fd.get()).ok);
  EXPECT_EQ(recv_run_done(fd.get()).code, 0);
  EXPECT_THAT(file_text(out), Not(HasSubstr("ASKPASS")));
  EXPECT_THAT(file_text(out), HasSubstr("A=2\n"));
}

TEST(Broker, AProgramThatCannotStartIsRefusedWithTheSystemsReason) {
  Broker broker;
  EXPECT_EQ(error_of([&] { run_via_broker(broker.path(), {"velmora-no-such-program"}, std::nullopt); }),
            "isolate broker: velmora-no-such-program: No such file or directory");
  // The broker's single connection went to the call above, so nobody would answer this one: the
  // client itself has to reject the empty command, hence no "isolate broker: " prefix.
  EXPECT_EQ(error_of([&] { run_via_broker(broker.path(), {}, std::nullopt); }), "empty command");
}

TEST(Broker, MalformedRequestsAreDroppedWithoutAReply) {
  // Each case sends raw bytes and names the error the broker must record. The 70000 bytes have no
  // newline and exceed the line limit; the last two are valid JSON with an empty and an absent
  // command.
  struct Case {
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"not json\n", "read run request: "},
      {std::string(70000, 'a'), "read run request: line too long"},
      {"{\"command\":[]}\n", "empty command"},
      {"{\"cwd\":\"/\"}\n", "read run request: "},
  };
  for (const auto& c : cases) {
    Broker broker;
    UniqueFd fd = broker.connect();
    (void)!::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    // Closed without a reply (a reset when bytes were left unread).
    EXPECT_THAT(error_of([&] { recv_run_reply(fd.get()); }),
                ::testing::AnyOf(HasSubstr("peer closed the connection"), HasSubstr("reset by peer")));
    auto errors = broker.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(c.fault)) << c.bytes.substr(0, 20);
  }
}

TEST(Broker, TwoDescriptorsAreNotEnough) {
  Broker broker;
  UniqueFd fd = broker.connect();
  // The request itself is well formed, so only the missing third descriptor can make the broker
  // drop the connection.
  send_run_request(fd.get(), RunRequest{{"true"}, "", {}});
  const int two[2] = {0, 1};
  send_fds(fd.get(), two);
  EXPECT_THAT(error_of([&] { recv_run_reply(fd.get()); }), HasSubstr("peer closed the connection"));
  EXPECT_EQ(broker.errors(), std::vector<std::string>{"expected three stdio fds, got 2"});
}

TEST(Broker, AnotherUserIsRefusedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Broker broker;
  // Past the socket file's own 0600, which alone keeps other users out, to the credential check.
  fs::permissions(broker.path(), fs::perms(0666));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Changing user affects the whole process, so a forked child plays the other user and sends its
  // result back through the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group has to change first: once the uid is no longer root, setgid would fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string text = error_of([&] { run_via_broker(broker.path(), {"true"}, std::nullopt); });
    (void)!::write(pipefd[1], text.data(), text.size());
    // _exit skips destructors. The child holds a copy of the broker whose thread does not exist
    // here, and destroying it would try to join that thread and delete the folder the parent still
    // uses.
    _exit(0);
  }
  ::close(pipefd[1]);
  // The loop below ends at end of file, which needs both write ends closed: the parent's just
  // above, the child's by its exit.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "isolate broker: uid 65534 is not allowed");
  // The refusal is sent to the client as a reply, so the broker records no error, unlike for a
  // malformed request.
  EXPECT_EQ(broker.errors(), std::vector<std::string>{""});
}

TEST(Broker, TheClientRefusesASocketServedByAnotherProcess) {
  Broker broker;
  EXPECT_THAT(error_of([&] {
                run_via_broker(broker.path(), {"true"}, BrokerServer{static_cast<uint32_t>(::getpid()) + 1, ::geteuid()});
              }),
              HasSubstr("is served by pid " + std::to_string(::getpid())));
  // The broker itself saw a client that went away without a request.
  EXPECT_THAT(broker.errors()[0], HasSubstr("read run request"));
  Broker ours;
  int code = -1;
  EXPECT_EQ(error_of([&] {
              code = run_via_broker(ours.path(), {"true"}, BrokerServer{static_cast<uint32_t>(::getpid()), ::geteuid()});
            }),
            "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ours.errors(), std::vector<std::string>{""});
}

TEST(Broker, SignalsOfTheTerminalReachTheApplication) {
  Broker broker;
  // The delay gives the shell time to start and set its trap. The signal goes to this process
  // alone, not to its group, so the application can only see it if it is passed on.
  std::thread interrupt([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(::getpid(), SIGINT);
  });
  // A shell runs a trap only after its foreground command ends, but a signal interrupts `wait` at
  // once. With sleep in the background, exit 9 comes right after the SIGINT instead of after five
  // seconds.
  int code = run_via_broker(broker.path(), {"sh", "-c", "trap 'exit 9' INT; sleep 5 & wait"}, std::nullopt);
  interrupt.join();
  EXPECT_EQ(code, 9);
}

}  // namespace
