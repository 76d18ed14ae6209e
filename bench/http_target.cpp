// A minimal HTTP/1.0 responder for bench/tunnel_bench.sh, so that the target side costs next to
// nothing compared to the paths being measured (a shell per connection costs several ms).
//
//   http_target big PORT FILE   every request gets FILE as the body (sendfile)
//   http_target small PORT      every request gets "ok": the head in one write, then the body in
//                               another, as servers do that send headers before a body or file
//   http_target one PORT        the same answer in a single write
//   http_target sink PORT       reads Content-Length bytes of body, answers with their count
//   http_target keep PORT       "ok" in HTTP/1.1 to any number of requests on a connection, until
//                               the client closes it or asks "Connection: close" (for wrk)
//
// One thread per connection; except with keep, each connection carries one request and is
// closed after the answer.
// Built by the bench script itself (c++ -O2 -pthread), not part of the project build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

enum class Mode { big, small, one, sink, keep };
Mode mode;
const char* file_path = nullptr;

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Requests one after another on one connection.
void serve_keep(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || in.size() > 65536) { ::close(fd); return; }
      in.append(buf, static_cast<size_t>(r));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    bool close = false;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("connection: close") != std::string::npos) close = true;
    std::string reply = close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (!write_all(fd, reply.data(), reply.size()) || close) break;
  }
  ::close(fd);
}

void serve(int fd) {
  if (mode == Mode::keep) {
    serve_keep(fd);
    return;
  }
  // The request head, and whatever part of a body came with it.
  std::string head;
  char buf[65536];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { ::close(fd); return; }
    head.append(buf, static_cast<size_t>(r));
    end = head.find("\r\n\r\n");
    if (end == std::string::npos && head.size() > 65536) { ::close(fd); return; }
  }
  size_t body_seen = head.size() - (end + 4);
  head.resize(end + 2);

  std::string reply;
  switch (mode) {
    case Mode::small:
      reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n";
      if (write_all(fd, reply.data(), reply.size())) write_all(fd, "ok", 2);
      break;
    case Mode::one:
      reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
      write_all(fd, reply.data(), reply.size());
      break;
    case Mode::big: {
      int file = ::open(file_path, O_RDONLY | O_CLOEXEC);
      struct stat st{};
      if (file < 0 || ::fstat(file, &st) != 0) break;
      reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
      if (write_all(fd, reply.data(), reply.size())) {
        off_t off = 0;
        while (off < st.st_size) {
          ssize_t s = ::sendfile(fd, file, &off, static_cast<size_t>(st.st_size - off));
          if (s < 0 && errno == EINTR) continue;
          if (s <= 0) break;
        }
      }
      ::close(file);
      break;
    }
    case Mode::sink: {
      unsigned long long want = 0;
      for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0) {
          want = std::strtoull(line.c_str() + 15, nullptr, 10);
        }
      }
      unsigned long long got = body_seen;
      while (got < want) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<unsigned long long>(r);
      }
      std::string body = std::to_string(got);
      reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      write_all(fd, reply.data(), reply.size());
      break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_target big|small|one|sink|keep PORT [FILE]\n");
    return 2;
  }
  std::string m = argv[1];
  if (m == "big" && argc >= 4) { mode = Mode::big; file_path = argv[3]; }
  else if (m == "small") mode = Mode::small;
  else if (m == "one") mode = Mode::one;
  else if (m == "sink") mode = Mode::sink;
  else if (m == "keep") mode = Mode::keep;
  else { std::fprintf(stderr, "http_target: bad mode\n"); return 2; }
  std::signal(SIGPIPE, SIG_IGN);

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("http_target: bind/listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("http_target: accept");
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
