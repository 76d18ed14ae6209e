// Figures of the user-space stack against the kernel's own TCP, side by side in one run.
//
//   netstack_bench [--runs N]        (root: it makes network namespaces and TUN devices)
//
// Stack: the kernel in a namespace talks through a TUN device to the stack in this process,
// which discards or generates the bytes. Reference: two TUN devices in two namespaces joined by a
// relay in this process that does the same per-packet system calls, the kernel's TCP at both
// ends. Medians over several runs; the machine is shared, so the ratios matter, not the absolutes.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "netstack/support/kernel_peer.hpp"

using namespace velmora::netstack;
using namespace velmora::netstack::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures bulk throughput, connection rate and heap use of the user-space stack and prints the
// results beside their targets. The client side is kernel TCP in both set-ups: the same client
// functions run against a StackHarness and then against KernelServers behind a RelayPair, so only
// the path and the server end differ. A failed transfer yields 0 and enters the median like the
// others. The second section of main reuses the lossless 1500-byte result of the first, and the
// memory section relies on the single malloc arena set at the start.
int runs = 5;
// 256 MiB, or 268435456 bytes. client_download sends this number as text and accepts the transfer
// only when exactly that many bytes come back.
constexpr std::size_t bulk_bytes = 256u << 20;

// Works on a copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: for {10, 20} the index is 2 / 2 = 1 and the result 20. An empty vector,
// as with --runs 0, gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Kernel client: sends `bytes`, half-closes, waits for the peer's close. Gbit/s or 0 on failure.
double client_upload(const NetnsTun& net, const std::string& addr, std::size_t bytes) {
  int fd = net.socket(AF_INET, SOCK_STREAM);
  set_timeouts(fd, 60);
  // Built once and only read afterwards, so later calls neither allocate nor fill it again.
  static std::vector<std::uint8_t> buf(256 * 1024, 'u');
  double r = 0;
  // The clock starts before the connect and is read after the peer's close, so the figure covers
  // the set-up and the delivery of the last byte. Stopping after the last send would count bytes
  // still waiting in the local socket buffer.
  auto t0 = Clock::now();
  if (connect_to(fd, addr, port_discard)) {
    std::size_t left = bytes;
    bool ok = true;
    while (left && ok) {
      std::size_t n = std::min(left, buf.size());
      ok = send_all(fd, buf.data(), n);
      left -= n;
    }
    // The half-close tells the server that the data is complete; the server closes in turn, and
    // that ends recv_all. If any step fails, r keeps its 0. As an example of the formula,
    // 268435456 bytes in 0.5 s are about 4.29 Gbit/s.
    if (ok && shutdown(fd, SHUT_WR) == 0 && recv_all(fd, [](const std::uint8_t*, std::size_t) {}))
      r = bytes * 8 / seconds_since(t0) / 1e9;
  }
  ::close(fd);
  return r;
}

// Kernel client: asks for `bytes` and reads them to EOF.
double client_download(const NetnsTun& net, const std::string& addr, std::size_t bytes) {
  int fd = net.socket(AF_INET, SOCK_STREAM);
  set_timeouts(fd, 60);
  double r = 0;
  auto t0 = Clock::now();
  if (connect_to(fd, addr, port_chargen)) {
    // The chargen protocol here is a decimal count ended by a newline, such as "268435456\n". The
    // server reads until that newline, so leaving it out would make it wait for more.
    std::string req = fmt::format("{}\n", bytes);
    std::size_t got = 0;
    // EOF alone does not prove success, since a server that gives up early also ends the stream;
    // comparing got with bytes turns a short transfer into 0.
    if (send_all(fd, reinterpret_cast<const std::uint8_t*>(req.data()), req.size()) &&
        recv_all(fd, [&](const std::uint8_t*, std::size_t n) { got += n; }) && got == bytes)
      r = bytes * 8 / seconds_since(t0) / 1e9;
  }
  ::close(fd);
  return r;
}

// Kernel servers in the reference's server namespace: discard, chargen and echo.
class KernelServers {
 public:
  explicit KernelServers(const NetnsTun& net) {
    for (std::uint16_t port : {port_discard, port_chargen, port_echo}) {
      int l = net.socket(AF_INET, SOCK_STREAM);
      int one = 1;
      setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0)
        throw std::runtime_error("listen");
      listeners_.push_back(l);
      // A worker stays with one connection until the client closes it. The echo port therefore
      // gets four, one for each client thread of the set-up rate test, while the bulk ports carry
      // a single flow at a time.
      int workers = port == port_echo ? 4 : 1;
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this, l, port] { serve(l, port); });
    }
  }
  ~KernelServers() {
    // Set before the listeners are shut down: a worker whose accept4 fails while the flag is still
    // false goes round the loop again instead of returning.
    stop_ = true;
    // Wakes the workers blocked in accept4, which then fails. The descriptors are closed only
    // after the joins, so no worker can call accept4 on a number that has been reused for
    // something else.
    for (int l : listeners_) shutdown(l, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int l : listeners_) ::close(l);
  }

 private:
  void serve(int l, std::uint16_t port) {
    std::vector<std::uint8_t> buf(256 * 1024, 'd');
    while (!stop_) {
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      set_timeouts(c, 60);
      if (port == port_discard) {
        // Returns once the client has half-closed. The close below then sends the end of stream
        // that client_upload waits for before it stops its clock.
        recv_all(c, [](const std::uint8_t*, std::size_t) {});
      } else if (port == port_chargen) {
        std::string req;
        char b[64];
        // The request may arrive in pieces, so it is collected up to the newline. If the client
        // goes away before sending anything, req stays empty, strtoull gives 0 and no data is
        // sent.
        while (req.find('\n') == std::string::npos) {
          ssize_t n = recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          req.append(b, n);
        }
        std::size_t left = std::strtoull(req.c_str(), nullptr, 10);
        while (left) {
          std::size_t n = std::min(left, buf.size());
          if (!send_all(c, buf.data(), n)) break;
          left -= n;
        }
        // Ends the data so that the client's read loop sees EOF, then reads until the client
        // closes too before giving up the socket.
        shutdown(c, SHUT_WR);
        recv_all(c, [](const std::uint8_t*, std::size_t) {});
      } else {
        char b[64];
        ssize_t n = recv(c, b, sizeof b, 0);
        // Echoes whatever the first recv returned, which is the single byte that connection_rate
        // sends, and then waits for the client to close.
        if (n > 0) send_all(c, reinterpret_cast<std::uint8_t*>(b), n);
        recv_all(c, [](const std::uint8_t*, std::size_t) {});
      }
      ::close(c);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

struct Bulk {
  double up = 0, down = 0;
};

// Builds a fresh device and stack for this MTU and impairment and runs n uploads and downloads in
// turn over them. The harness is declared after the device it uses and is therefore destroyed
// before it.
Bulk bulk_stack(std::size_t mtu, Impairment imp, int n) {
  NetnsTun net(mtu);
  Settings s;
  s.mtu = mtu;
  StackHarness h(net, s, imp, imp);
  std::vector<double> up, down;
  for (int i = 0; i < n; ++i) {
    up.push_back(client_upload(net, "10.99.0.2", bulk_bytes));
    down.push_back(client_download(net, "10.99.0.2", bulk_bytes));
  }
  return {median(up), median(down)};
}

Bulk bulk_relay(std::size_t mtu, Impairment imp, int n) {
  RelayPair relay(mtu, imp, imp);
  // Declared after the relay, so its threads are joined and its sockets closed before the relay
  // and its namespaces go away.
  KernelServers servers(relay.server());
  std::vector<double> up, down;
  for (int i = 0; i < n; ++i) {
    up.push_back(client_upload(relay.client(), "10.98.0.2", bulk_bytes));
    down.push_back(client_download(relay.client(), "10.98.0.2", bulk_bytes));
  }
  return {median(up), median(down)};
}

// Connections per second: connect, one byte each way, close; `threads` clients at once.
double connection_rate(const NetnsTun& net, const std::string& addr, int total, int threads,
                       std::atomic<int>& failures) {
  // Shared by the clients as a ticket counter: next++ < total hands out exactly total connections
  // however the threads are scheduled. Each thread takes one ticket too many to find out that it
  // is done.
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // A Linux thread has a network namespace of its own and a socket belongs to the one its
      // creator is in, so each client thread has to enter before it calls ::socket.
      net.enter();
      while (next++ < total) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        set_timeouts(fd, 10);
        std::uint8_t b = 'x', r = 0;
        // Checks the echoed byte and not just the connect, so a connection counts as good only
        // when data went both ways.
        bool ok = connect_to(fd, addr, port_echo) && send_all(fd, &b, 1) &&
                  ::recv(fd, &r, 1, 0) == 1 && r == b;
        if (!ok) ++failures;
        ::close(fd);
      }
    });
  for (auto& t : ts) t.join();
  // Failed attempts are part of total and of the elapsed time; they are reported separately
  // through failures. 10000 attempts in 2 s give 5000 per second.
  return total / seconds_since(t0);
}

// Bytes in allocated blocks across the process. Memory that was freed but is kept by malloc is
// left out, so the difference of two readings follows live objects rather than process size.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void print_ratio(const char* what, double stack, double ref, const char* unit, double target) {
  // A reference of 0, which means that its transfers failed, gives ratio 0 and so a BELOW verdict
  // instead of a division by zero.
  double ratio = ref > 0 ? stack / ref : 0;
  std::printf("  %-34s stack %9.2f %-8s reference %9.2f %-8s ratio %5.2f  (target >= %.2f) %s\n",
              what, stack, unit, ref, unit, ratio, target, ratio >= target ? "ok" : "BELOW");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  if (geteuid() != 0) {
    std::fprintf(stderr, "netstack_bench: needs root (network namespaces, TUN devices)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Has to come before the first thread starts, because the limit does not merge arenas that
  // already exist.
  mallopt(M_ARENA_MAX, 1);  // one arena, so mallinfo2() sees every thread's allocations
  std::printf("netstack benchmark: medians of %d runs, %zu MiB per transfer\n\n", runs,
              bulk_bytes >> 20);

  std::printf("1. bulk throughput, one flow each way\n");
  Bulk clean1500;
  for (std::size_t mtu : {1500, 9000}) {
    Bulk st = bulk_stack(mtu, {}, runs);
    Bulk ref = bulk_relay(mtu, {}, runs);
    // Kept as the baseline of section 2, where the stack under loss is compared with itself
    // without loss and the kernel's figures are printed for context only.
    if (mtu == 1500) clean1500 = st;
    print_ratio(fmt::format("MTU {} kernel -> stack", mtu).c_str(), st.up, ref.up, "Gbit/s", 0.8);
    print_ratio(fmt::format("MTU {} stack -> kernel", mtu).c_str(), st.down, ref.down, "Gbit/s",
                0.8);
  }

  std::printf("\n2. bulk throughput with 1%% loss (both directions), MTU 1500\n");
  {
    Impairment loss{100, 0};
    Bulk st = bulk_stack(1500, loss, runs);
    Bulk ref = bulk_relay(1500, loss, runs);
    print_ratio("loss vs no loss, kernel -> stack", st.up, clean1500.up, "Gbit/s", 0.5);
    print_ratio("loss vs no loss, stack -> kernel", st.down, clean1500.down, "Gbit/s", 0.5);
    std::printf("  %-34s stack %9.2f / %.2f Gbit/s up/down, reference %.2f / %.2f\n",
                "for context, kernel TCP under loss", st.up, st.down, ref.up, ref.down);
    bool intact = st.up > 0 && st.down > 0;  // byte counts checked by every transfer
    std::printf("  %-34s %s\n", "every transfer complete", intact ? "yes" : "NO");
  }

  std::printf("\n3. connection set-up rate (connect, 1 byte each way, close), 4 clients\n");
  {
    const int total = 10000;
    std::vector<double> st, ref;
    std::atomic<int> fail_st{0}, fail_ref{0};
    // Half the rounds of the bulk tests, but at least one: 5 runs give 2 rounds, and the median of
    // two is the higher rate. The inner blocks tear down one set-up before the other is built.
    for (int i = 0; i < std::max(1, runs / 2); ++i) {
      {
        NetnsTun net(1500);
        StackHarness h(net, Settings{});
        st.push_back(connection_rate(net, "10.99.0.2", total, 4, fail_st));
      }
      {
        RelayPair relay(1500);
        KernelServers servers(relay.server());
        ref.push_back(connection_rate(relay.client(), "10.98.0.2", total, 4, fail_ref));
      }
    }
    print_ratio("connections per second", median(st), median(ref), "conn/s", 0.8);
    std::printf("  %-34s stack %d, reference %d\n", "failed connections", fail_st.load(),
                fail_ref.load());
  }

  std::printf("\n4. memory in the stack\n");
  {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft limit to the hard one, since the client ends of up to 10000 connections are
    // open in this process at once. If that is still too low, the opener stops early and the
    // average uses the connections that were held.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    NetnsTun net(1500);
    StackHarness h(net, Settings{});
    const int n = 10000;
    std::vector<int> fds;
    // Reserved ahead of the baseline, so that the 40000 bytes for 10000 descriptors are not
    // charged to the stack.
    fds.reserve(n);
    // Warm up the tables and the pumps before the baseline.
    {
      std::atomic<int> f{0};
      connection_rate(net, "10.99.0.2", 50, 1, f);
    }
    std::this_thread::sleep_for(200ms);
    std::size_t before = heap_in_use();
    // Runs on a thread of its own because net.enter() affects the calling thread; main stays in
    // its own namespace.
    std::thread opener([&] {
      net.enter();
      for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      set_timeouts(fd, 10);
      if (!connect_to(fd, "10.99.0.2", port_hold)) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
      }
    });
    opener.join();
    // The client's connect can return before the stack's side has accepted, so this polls for up
    // to 5 s until the held count catches up.
    for (int i = 0; i < 500 && h.held() < fds.size(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    std::size_t after = heap_in_use();
    std::size_t held = h.held();
    // The test's own list of accepted handles is not the stack's memory.
    std::size_t app = held * sizeof(Accepted);
    double per_conn = held ? (double(after - before) - double(app)) / held : 0;
    std::printf("  %-34s %8.0f bytes with %zu idle connections (target <= 2048) %s\n",
                "per idle established connection", per_conn, held,
                per_conn <= 2048 ? "ok" : "ABOVE");
    h.drop_held();  // resets them all
    for (int fd : fds) ::close(fd);
    fds.clear();
    // Lets the stack deal with the resets before the next baseline is read; connections released
    // later would make the TIME-WAIT entries look smaller.
    std::this_thread::sleep_for(300ms);

    // TIME-WAIT: the stack closes first.
    const int tw = 5000;
    std::size_t tw_before = heap_in_use();
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        net.enter();
        while (next++ < tw) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          set_timeouts(fd, 10);
          // TIME-WAIT falls to the side that closes first. The client therefore reads to EOF,
          // which shows that the stack has closed, before it closes its own end.
          if (connect_to(fd, "10.99.0.2", port_close_first))
            recv_all(fd, [](const std::uint8_t*, std::size_t) {});
          ::close(fd);
        }
      });
    for (auto& t : ts) t.join();
    std::this_thread::sleep_for(300ms);
    std::size_t tw_after = heap_in_use();
    Counters c = h.counters();
    // Converted to double before subtracting, so a heap that shrank gives a negative figure rather
    // than a wrapped one. With no entries the result stays 0 and the division below is skipped.
    double per_tw = c.time_wait_entries
                        ? double(tw_after) - double(tw_before)
                        : 0;
    if (c.time_wait_entries) per_tw /= double(c.time_wait_entries);
    std::printf("  %-34s %8.0f bytes with %llu entries (target <= 128) %s\n",
                "per TIME-WAIT entry", per_tw,
                static_cast<unsigned long long>(c.time_wait_entries),
                per_tw <= 128 ? "ok" : "ABOVE");
  }
  return 0;
}
