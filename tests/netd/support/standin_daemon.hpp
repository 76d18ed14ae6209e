// A stand-in for the daemon on its socket, for tests of what the client does with the daemon's
// answers: it listens on `socket_path` as the calling process (root), answers each version query
// as scripted for the daemon's current generation (how often it has been restarted so far, as
// `generation()` tells), refuses every session (its reply carrying the version it is told), and
// records what it was asked.
//
// A generation whose answer is none closes the connection without a reply (a daemon that cannot
// be queried); the last answer holds for every later generation.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "netd/protocol.hpp"

namespace velmora::testing {

class StandInDaemon {
 public:
  // The text of every refused session.
  static constexpr const char* kRefusal = "the stand-in daemon opens no sessions";

  // `session_version`: the version that the refusal of a session carries.
  StandInDaemon(std::string socket_path, std::vector<std::optional<uint32_t>> versions,
                std::function<size_t()> generation, uint32_t session_version = kNetdProtocolVersion)
      : path_(std::move(socket_path)),
        versions_(std::move(versions)),
        generation_(std::move(generation)),
        session_version_(session_version) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path_.c_str());
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 16) != 0 || ::chmod(path_.c_str(), 0666) != 0)
      throw std::runtime_error("stand-in daemon: listen on " + path_ + ": " + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    thread_.join();
    ::unlink(path_.c_str());
  }
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  // One entry per connection: its first request's op and the generation it met ("version@0").
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      timeval tv{10, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      try {
        answer(conn.get());
      } catch (const std::exception&) {
        // A client that went away: nothing to answer.
      }
    }
  }

  void answer(int fd) {
    NetdFirstMessage request = recv_first_message(fd);
    const size_t generation = generation_();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(fmt::format("{}@{}", request.op, generation));
    }
    if (request.op != "version") {
      NetdReply refusal = netd_error_reply(kRefusal);
      refusal.version = session_version_;
      send_netd_reply(fd, refusal);
      return;
    }
    const std::optional<uint32_t> version = versions_[std::min(generation, versions_.size() - 1)];
    if (!version) return;  // closed without a reply
    NetdReply reply = netd_ok_reply();
    reply.version = *version;
    send_netd_reply(fd, reply);
  }

  std::string path_;
  std::vector<std::optional<uint32_t>> versions_;
  std::function<size_t()> generation_;
  uint32_t session_version_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velmora::testing
