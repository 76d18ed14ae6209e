#include "ssh/helper.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/cloexec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config.hpp"
#include "config/user.hpp"
#include "ssh/auth.hpp"
#include "ssh/deadline.hpp"
#include "ssh/mux.hpp"
#include "common/asio_error.hpp"
#include "common/endpoint_text.hpp"
#include "common/net.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kLog = "velmora::ssh";

asio::awaitable<void> sleep_for(steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A readable descriptor that closes itself.
// The helper executable to upload. One that the profile names (`helper_bin`) is opened with the
// target user's rights, so root never uploads a file for a user that the user could not read;
// our own build is opened as we are.
class File {
 public:
  File(const std::string& path, bool named_by_profile) {
    try {
      // The two ways of opening fail differently: one throws, which is caught below to name the
      // path, the other returns -1, which is checked after the block. release() hands the
      // descriptor over to this object, whose destructor closes it.
      fd_ = named_by_profile ? open_as_target_user(path).release()
                             : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } catch (const Error& e) {
      throw Error(fmt::format("open {}", path), e);
    }
    if (fd_ < 0) throw_os_error(fmt::format("open {}", path));
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The next bytes into `buf`; 0 at the end of the file.
  size_t read(char* buf, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      // An interrupted read is repeated, so a caller can take 0 to mean the end of the file and
      // nothing else.
      if (errno != EINTR) throw_os_error("read");
    }
  }

 private:
  int fd_;
};

// Makes one literal word for the remote shell. A single quote cannot be escaped inside single
// quotes, so the quoting is closed, an escaped quote added and the quoting opened again: it's
// becomes 'it'\''s'.
std::string single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Takes the digest out of sha256sum's output, which has the file name after it. Empty output gives
// an empty string, which never equals a digest.
std::string first_word(std::string_view text) {
  text = trim(text);
  size_t end = text.find_first_of(" \t\n\r\v\f");
  return std::string(text.substr(0, end));
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// Connects once to `ep`; whether something accepted.
asio::awaitable<bool> try_connect(asio::ip::tcp::endpoint ep) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto ec = co_await connect_cloexec(s, ep);
  co_return !ec;
}

}  // namespace

// --- paths and command lines ---

std::string remote_helper_path(const Config& config) {
  return config.helper_path ? *config.helper_path : std::string(default_helper_path);
}

// The leading "~/" stays outside the quotes because the remote shell does not expand a quoted
// tilde: "~/my dir/h" becomes ~/'my dir/h'. Other forms, such as "~name/h", are quoted whole and
// taken literally.
std::string shell_quote_path(std::string_view path) {
  if (path == "~") return "~";
  if (path.starts_with("~/")) {
    std::string_view rest = path.substr(2);
    return rest.empty() ? std::string("~/") : "~/" + single_quote(rest);
  }
  return single_quote(path);
}

std::string hash_command(std::string_view helper_path) {
  // On a server without the helper sha256sum fails; "|| true" turns that into success with empty
  // output, which ensure_helper reads as a different hash and answers with an upload.
  return fmt::format("sha256sum -- {} 2>/dev/null || true", shell_quote_path(helper_path));
}

std::string upload_command(std::string_view helper_path, std::string_view temp_path) {
  std::string target = shell_quote_path(helper_path);
  std::string temp = shell_quote_path(temp_path);
  // The bytes go to a temporary name first and replace the helper by a rename, so a broken
  // transfer leaves the old file in place and a running helper keeps the file it was started from.
  // The "&&" chain stops at the first step that fails, and its status becomes that of the upload.
  return fmt::format(
      "mkdir -p -- \"$(dirname -- {0})\" && cat > {1} && chmod 700 -- {1} && mv -f -- {1} {0}",
      target, temp);
}

std::string socks_helper_command(std::string_view helper_path) {
  // Port 0 lets the server's kernel choose a free port; the helper reports it in the line that
  // parse_listen_line reads.
  return fmt::format("{} helper socks --listen 127.0.0.1:0", shell_quote_path(helper_path));
}

std::string udp_helper_command(std::string_view helper_path) {
  // "exec" puts the helper in the place of the remote shell, so no shell stays between ssh and the
  // helper.
  return fmt::format("exec {} helper udp", shell_quote_path(helper_path));
}

// --- the local file ---

std::optional<std::string> locate_helper_build() {
  fs::path self;
  try {
    self = self_executable();
  } catch (const Error&) {
    return std::nullopt;
  }
  // Two levels up from the executable: for /p/target/debug/velmora this is /p/target, and the
  // places tried are the musl folder and then "release" below it, with the same file name. The
  // musl build is preferred because it does not need the server's glibc.
  fs::path top = self.parent_path().parent_path();
  for (const std::string& dir : {fmt::format("{}-unknown-linux-musl", client_arch),
                                std::string("release")}) {
    fs::path candidate = top / dir / self.filename();
    // With an error code a missing or unreadable candidate is passed over instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// Chooses the file to upload: the profile's own choice, then a build found near this executable,
// then this executable itself.
std::string local_helper_file(const Config& config) {
  if (config.helper_bin) return *config.helper_bin;
  if (auto built = locate_helper_build()) return *built;
  try {
    return self_executable();
  } catch (const Error&) {
    throw Error("locate helper binary");
  }
}

// Hashes the file in pieces of 64 KiB, so its size does not matter for memory. The result is 64
// lower-case hex digits, the form sha256sum prints, because ensure_helper compares the two as
// text.
std::string sha256_file(const std::string& path, bool named_by_profile) {
  File f(path, named_by_profile);
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<char> buf(1 << 16);
  while (size_t n = f.read(buf.data(), buf.size())) {
    sha256_update(&ctx, n, reinterpret_cast<const uint8_t*>(buf.data()));
  }
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  std::string hex;
  // Two digits for each byte, zero included: 0x0a gives "0a".
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// --- installation ---

asio::awaitable<void> ensure_helper(Config config, std::string control_path,
                                    std::string helper_path) {
  const std::string local = local_helper_file(config);
  const std::string digest = sha256_file(local, config.helper_bin.has_value());

  // Checked before anything is uploaded, since a build for another processor could not run there.
  // A file named by the profile skips this: it may well be meant for a different architecture than
  // the client's.
  if (!config.helper_bin) {
    std::string arch(trim(co_await run_remote_command(config, control_path, "uname -m")));
    if (arch != client_arch) {
      throw Error(fmt::format(
          "helper architecture mismatch: server {}, client {}; build the helper for the server "
          "or set helper_bin in the profile",
          arch, client_arch));
    }
  }

  const std::string hash = hash_command(helper_path);
  if (first_word(co_await run_remote_command(config, control_path, hash)) == digest) {
    log::info(kLog, "helper is up to date: {}", helper_path);
    co_return;
  }

  log::info(kLog, "uploading helper to {}", helper_path);
  // The process id keeps two runs on this machine from writing to the same temporary file. The
  // name differs from the helper's only by its ending, so both lie in one folder and the final
  // move is a plain rename.
  const std::string temp = fmt::format("{}.new.{}", helper_path, ::getpid());
  proc::Command cmd = mux_command(config, control_path, {"-T"});
  cmd.args.push_back(upload_command(helper_path, temp));
  cmd.in = proc::Stdio::pipe;
  cmd.out = proc::Stdio::null;
  cmd.err = proc::Stdio::inherit;
  auto ex = co_await asio::this_coro::executor;
  proc::Child upload =
      with_context("spawn helper upload", [&] { return proc::Child::spawn(ex, cmd); });

  // The file is opened a second time after hashing. If it changed in between, the hash check at
  // the end fails.
  File file(local, config.helper_bin.has_value());
  std::unique_ptr<asio::posix::stream_descriptor> in = upload.take_stdin();
  if (!in) throw Error("helper upload stdin");
  try {
    std::vector<char> buf(1 << 16);
    while (size_t n = file.read(buf.data(), buf.size())) {
      // Waits until the pipe has taken the whole piece before the next one is read, so a slow link
      // does not make data pile up in memory.
      co_await asio::async_write(*in, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  } catch (...) {
    throw current_error().context("stream helper binary");
  }
  in.reset();  // the remote cat sees the end of its input

  proc::ExitStatus st;
  try {
    st = co_await upload.wait();
  } catch (...) {
    throw current_error().context("wait helper upload");
  }
  if (!st.success()) throw Error(fmt::format("helper upload failed: {}", st.text()));

  // Hashes the file under its final name, so this confirms both the bytes that arrived and the
  // move into place.
  if (first_word(co_await run_remote_command(config, control_path, hash)) != digest) {
    throw Error("helper hash mismatch after upload");
  }
  log::info(kLog, "helper uploaded");
}

// --- helper start ---

asio::ip::tcp::endpoint parse_listen_line(std::string_view line) {
  constexpr std::string_view prefix = "LISTEN ";
  if (!line.starts_with(prefix)) {
    throw Error(fmt::format("helper: unexpected first line {}", quote_debug(line)));
  }
  auto ep = parse_socket_addr(trim(line.substr(prefix.size())));
  if (!ep) throw Error("helper: bad listen address", Error("invalid socket address syntax"));
  return *ep;
}

// Starts the helper through the master and returns it with the address it listens on. The
// credential travels over standard input, which keeps it out of the command line and so out of
// process lists. It is written before the first line is awaited.
asio::awaitable<std::pair<proc::Child, asio::ip::tcp::endpoint>> start_helper(
    Config config, std::string control_path, std::string helper_path,
    Socks5Credential credential) {
  proc::Command cmd = mux_command(config, control_path, {"-T"});
  cmd.args.push_back(socks_helper_command(helper_path));
  cmd.in = proc::Stdio::pipe;  // the credential, then open until the helper is to end
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::inherit;
  auto ex = co_await asio::this_coro::executor;
  proc::Child helper = with_context("spawn helper", [&] { return proc::Child::spawn(ex, cmd); });
  asio::posix::stream_descriptor* out = helper.stdout_pipe();
  if (!out) throw Error("helper stdout");
  // The pipe is only borrowed and stays with the child object, unlike the upload's, which is taken
  // out and closed. Closing this one would tell the helper to end.
  asio::posix::stream_descriptor* in = helper.stdin_pipe();
  if (!in) throw Error("helper stdin");
  {
    // A few dozen bytes into an empty pipe: taken at once.
    const std::string line = socks5_credential_line(credential);
    auto [ec, n] = co_await asio::async_write(*in, asio::buffer(line), use_nothrow_awaitable);
    if (ec) throw error_of(ec).context("hand the helper its credential");
  }

  std::string buf;
  // Covers the time until the first line is complete. A failed read also ends the race, because
  // its error comes back as a value, and it is then told apart below.
  asio::steady_timer timer(ex, std::chrono::seconds(15));
  auto result = co_await (
      asio::async_read_until(*out, asio::dynamic_buffer(buf, kHelperFirstLineLimit), '\n',
                             use_nothrow_awaitable) ||
      timer.async_wait(use_nothrow_awaitable));
  if (result.index() == 1) throw Error("helper start timeout");
  auto [ec, n] = std::get<0>(result);
  std::string line;
  if (!ec) {
    // n counts the line feed as well, so the line is one byte shorter. Bytes that came after it
    // are dropped.
    line = buf.substr(0, n - 1);
  } else if (ec == asio::error::not_found) {
    // The buffer is full without a line end: what the server says first is bounded.
    helper.kill();
    throw Error(fmt::format("helper: first line longer than {} bytes", kHelperFirstLineLimit));
  } else if (ec == asio::error::eof) {
    if (buf.empty()) throw Error("helper exited before LISTEN");
    line = buf;  // a last line without its line feed
  } else {
    throw error_of(ec);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();

  asio::ip::tcp::endpoint addr = parse_listen_line(line);
  // On another address the proxy could be reached from the server's network, while the tunnel
  // needs nothing beyond the server's own loopback.
  if (!is_loopback(addr.address())) {
    helper.kill();
    throw Error(fmt::format("helper listens on a non-loopback address: {}", to_text(addr)));
  }
  log::info(kLog, "helper SOCKS5 is listening on {}", to_text(addr));
  co_return std::pair{std::move(helper), addr};
}

// --- local forward ---

asio::ip::tcp::endpoint pick_local_port() {
  // Binds to port 0, reads back the port the kernel chose and closes the socket again so that ssh
  // can bind it. The port is not reserved after that: another process can take it first, which is
  // one reason why start_forward makes several attempts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error("pick local port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    throw_os_error("pick local port", e);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw_os_error("local_addr", e);
  }
  ::close(fd);
  return {asio::ip::address_v4::loopback(), ntohs(sa.sin_port)};
}

// Checks the whole way through the forward to the helper: its greeting must choose the password
// method and its answer must accept the credential. No CONNECT is sent, so no target is contacted.
// There is no time limit in here; start_forward puts one around it.
asio::awaitable<void> probe_socks_greeting(asio::ip::tcp::endpoint address,
                                           Socks5Credential credential) {
  uint8_t reply[2] = {}, status[2] = {};
  try {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_cloexec(s, address)) throw asio::system_error(ec);
    std::vector<uint8_t> hello(kSocks5PasswordGreeting.begin(), kSocks5PasswordGreeting.end());
    const auto auth = socks5_auth_request(credential);
    // Greeting and credential go out in one write, without waiting for the chosen method, which
    // saves a round trip. The two replies still arrive in order, two bytes each.
    hello.insert(hello.end(), auth.begin(), auth.end());
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
    // Must come before the second read: a proxy that chose another method would send no
    // authentication status, and the read would wait for it.
    if (reply[0] != 5 || reply[1] != kSocks5MethodPassword)
      throw Error(fmt::format("unexpected SOCKS greeting [{}, {}]", reply[0], reply[1]));
    co_await asio::async_read(s, asio::buffer(status), asio::use_awaitable);
  } catch (...) {
    throw current_error();
  }
  // A status of zero is the only one that means success.
  if (status[0] != kSocks5AuthVersion || status[1] != 0) {
    throw Error(fmt::format("SOCKS5 authentication refused [{}, {}]", status[0], status[1]));
  }
}

asio::awaitable<void> cancel_forward(Config config, std::string control_path, std::string spec) {
  proc::Command cmd = mux_command(config, control_path, {"-O", "cancel", "-L", spec});
  try {
    proc::Output out = co_await proc::run_output(std::move(cmd));
    if (!out.status.success()) {
      log::debug(kLog, "ssh -O cancel -L {}: {}", spec, lossy_trimmed(out.err));
    }
  } catch (...) {
    log::debug(kLog, "ssh -O cancel -L {}: {:#}", spec, current_error());
  }
}

// Opens a local port that the master carries to the helper's port and returns the ssh child with
// it. An attempt succeeds once the port accepts a connection and the SOCKS probe passes; otherwise
// it is cleaned up and another port is tried, five times at most.
asio::awaitable<std::pair<proc::Child, asio::ip::tcp::endpoint>> start_forward(
    Config config, std::string control_path, uint16_t helper_port, Socks5Credential credential) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const asio::ip::tcp::endpoint local = pick_local_port();
    const std::string spec = fmt::format("127.0.0.1:{}:127.0.0.1:{}", local.port(), helper_port);
    proc::Command cmd =
        mux_command(config, control_path, {"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-L", spec});
    cmd.in = proc::Stdio::null;
    cmd.out = proc::Stdio::null;
    cmd.err = proc::Stdio::inherit;
    proc::Child forward =
        with_context("spawn ssh -L", [&] { return proc::Child::spawn(ex, cmd); });

    std::optional<Error> failure;
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The exit is looked up before the connect but judged after it. A forward whose client has
      // ended still counts when the port accepts, since the listener belongs to the master.
      auto st = with_context("wait for ssh -L", [&] { return forward.try_wait(); });
      if (co_await try_connect(local)) break;
      if (st) {
        failure = Error(fmt::format("ssh -L exited: {}", st->text()));
        break;
      }
      // Looked at after a failed connect, so at least one try is made. With pauses of 100 ms that
      // is about a hundred tries at most.
      if (steady_clock::now() >= deadline) {
        failure = Error(fmt::format("ssh -L did not open {} in 10s", to_text(local)));
        break;
      }
      co_await sleep_for(std::chrono::milliseconds(100));
    }

    if (!failure) {
      try {
        auto probe = probe_socks_greeting(local, credential);
        // An accepted connection shows only that ssh listens locally, not that the helper answers
        // behind it. The limit keeps a silent far end from holding up the attempt.
        co_await within(std::chrono::seconds(3), std::move(probe), Error("SOCKS probe timeout"));
      } catch (...) {
        failure = current_error();
      }
    }

    if (!failure) {
      log::info(kLog, "forward 127.0.0.1:{} -> helper 127.0.0.1:{}", local.port(), helper_port);
      co_return std::pair{std::move(forward), local};
    }
    log::debug(kLog, "forward attempt {} failed: {:#}", attempt + 1, *failure);
    // The child is ended and waited for before its listener is cancelled, so nothing of this
    // attempt is left when the next one picks a port.
    forward.kill();
    try {
      co_await forward.wait();
    } catch (...) {
      // ignored: a child that cannot be waited for is gone already
    }
    // The master keeps a listener that a client of it opened: a failed attempt's goes with it.
    co_await cancel_forward(config, control_path, spec);
    last = std::move(failure);
  }
  // A value is certain here: the loop ends this way only after failed attempts, and those set it.
  throw Error("could not start ssh -L forward", *last);
}

}  // namespace velmora
