#include "netstack/stack.hpp"

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace velmora::netstack {

namespace {

// One parked completion handler, type-erased. complete() posts it to its own executor.
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class ParkedImpl final : public Parked {
 public:
  explicit ParkedImpl(Handler&& h)
      : h_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(h_))) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, [h = std::move(h_), ec]() mutable { h(ec); });
    work_.reset();
  }

 private:
  Handler h_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace

// A place where one waiter parks until signalled. `signalled` covers the window between an
// operation finding nothing to do and its handler being parked.
struct WaitSlot {
  std::unique_ptr<Parked> parked;
  std::uint64_t seq = 0;
  bool signalled = false;
};

struct StreamSlots {
  WaitSlot read, write;
};

struct Shared {
  explicit Shared(const Settings& s) : core(s) {}
  ~Shared() {
    if (tx_fd >= 0) ::close(tx_fd);
  }

  std::mutex m;  // guards core and the wait slots below
  Core core;
  std::deque<StreamSlots> streams;  // by connection slot index; deque keeps references stable
  WaitSlot accept, udp, output;
  TimePoint runner_deadline = TimePoint::max();
  bool closed = false;

  std::mutex in_m;  // guards the input queue and its slot
  std::deque<std::vector<std::uint8_t>> input;
  WaitSlot input_slot;
  std::size_t input_capacity = 1024;
  bool in_closed = false;

  // Direct device output (PacketStream::write_directly). Packets are moved from the core to
  // tx_queue under m, so the queue keeps the core's order; one thread at a time (tx_busy) drains
  // it to the descriptor outside m, and the others only append and go on.
  bool direct = false;               // guarded by m; set once
  std::mutex tx_m;                   // guards the fields below
  std::vector<std::vector<std::uint8_t>> tx_queue;
  bool tx_busy = false;              // a thread is draining
  bool tx_stopped = false;           // the stack stopped or a write failed for good
  int tx_fd = -1;                    // ours; closed by whoever sees it last
  std::function<bool(int)> tx_error;  // called outside every lock
  // Where a drain of more than one packet runs (see with_core); set once with `direct`.
  std::optional<asio::any_io_executor> tx_writer;

  // The runner's wake-up: its timer lives on its strand, cancelled there.
  std::mutex wake_m;  // guards strand
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<asio::steady_timer> timer;  // used on the strand only
  std::atomic<bool> wake_pending{false};

  StreamSlots& slots(ConnId id) {
    while (streams.size() <= id.index) streams.emplace_back();
    return streams[id.index];
  }

  void signal(WaitSlot& w, std::vector<std::unique_ptr<Parked>>& done) {
    if (w.parked) {
      done.push_back(std::move(w.parked));
    } else {
      w.signalled = true;
    }
  }

  // Turns the core's wake-ups into completions (called with m held).
  void collect(std::vector<std::unique_ptr<Parked>>& done) {
    for (const Wake& w : core.wakes()) {
      switch (w.kind) {
        case Wake::read:
          signal(slots(w.id).read, done);
          break;
        case Wake::write:
          signal(slots(w.id).write, done);
          break;
        case Wake::accept:
          signal(accept, done);
          break;
        case Wake::udp:
          signal(udp, done);
          break;
        case Wake::output:
          signal(output, done);
          break;
      }
    }
    core.wakes().clear();
  }

  void wake_runner(const std::shared_ptr<Shared>& self) {
    if (wake_pending.exchange(true)) return;
    std::lock_guard lock(wake_m);
    if (!strand) return;
    asio::post(*strand, [self] {
      if (self->timer) self->timer->cancel();
    });
  }

  // Moves the core's output onto tx_queue (called with m held). The number of packets waiting
  // when the caller is to drain it, otherwise 0.
  std::size_t take_output() {
    if (!direct || core.output_size() == 0) return 0;
    TimePoint now = Clock::now();
    std::lock_guard lock(tx_m);
    while (auto p = core.pop_output(now)) {
      if (!tx_stopped) tx_queue.push_back(std::move(*p));
    }
    if (tx_busy || tx_stopped || tx_queue.empty()) return 0;
    tx_busy = true;
    return tx_queue.size();
  }

  void close_tx_fd() {  // tx_m held
    if (tx_fd >= 0) ::close(tx_fd);
    tx_fd = -1;
  }

  // Writes tx_queue to the device until it stays empty (called by the thread that took the
  // drain, with no lock held).
  void drain_output() {
    std::vector<std::vector<std::uint8_t>> batch;
    for (;;) {
      int fd;
      {
        std::lock_guard lock(tx_m);
        if (tx_stopped || tx_queue.empty()) {
          tx_queue.clear();
          tx_busy = false;
          if (tx_stopped) close_tx_fd();
          return;
        }
        batch.swap(tx_queue);
        fd = tx_fd;
      }
      for (auto& p : batch) {
        ssize_t n;
        do {
          n = ::write(fd, p.data(), p.size());
        } while (n < 0 && errno == EINTR);
        if (n >= 0) continue;
        if (tx_error(errno)) continue;
        std::lock_guard lock(tx_m);
        tx_stopped = true;
        break;
      }
      std::lock_guard lock(m);
      for (auto& p : batch) core.recycle(std::move(p));
      batch.clear();
    }
  }

  // Runs f(core) under the lock, then writes what it emitted (direct output) and completes
  // whatever it woke. With a writer executor, several packets are written by a task there, so
  // that the caller (the device's reader, a flow) goes on at once instead of waiting while the
  // kernel takes in each packet; a lone packet (a SYN-ACK, an ACK, a short answer) is written
  // at once, before the waiters run: handing it over would put a wake-up of the writer's
  // thread on the path of every new connection. Not so when f took in a full-sized segment:
  // the ACK of a bulk sender's data makes the sender's kernel cut and send its next segments
  // within that write into the device, work that belongs on the writer's thread, not the
  // reader's.
  template <class F>
  auto with_core(const std::shared_ptr<Shared>& self, F&& f) {
    std::vector<std::unique_ptr<Parked>> done;
    struct Completer {
      std::vector<std::unique_ptr<Parked>>& d;
      ~Completer() {
        for (auto& p : d) p->complete({});
      }
    } completer{done};
    std::size_t drain = 0;
    bool bulk = false;
    auto r = [&] {
      std::lock_guard lock(m);
      const std::uint64_t full_before = core.full_segments_in();
      auto r = f(core);
      bulk = core.full_segments_in() != full_before;
      drain = take_output();
      collect(done);
      if (core.next_deadline() < runner_deadline) wake_runner(self);
      return r;
    }();
    if (drain == 1 && tx_writer && !bulk) {
      drain_output();
      drain = 0;
    }
    // Then the waiters: a woken flow may run on another thread while this one writes.
    for (auto& p : done) p->complete({});
    done.clear();
    if (drain) {
      if (tx_writer)
        asio::post(*tx_writer, [self] { self->drain_output(); });
      else
        drain_output();
    }
    return r;
  }
};

namespace {

template <class Token>
auto wait_on(std::shared_ptr<Shared> sh, std::mutex& m, WaitSlot& slot, const bool& closed,
             Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [sh, &m, &slot, &closed](auto handler) {
        using H = decltype(handler);
        std::unique_lock lock(m);
        if (slot.signalled || closed) {
          slot.signalled = false;
          lock.unlock();
          ParkedImpl<H>(std::move(handler)).complete({});
          return;
        }
        auto cs = asio::get_associated_cancellation_slot(handler);
        std::uint64_t seq = ++slot.seq;
        if (cs.is_connected()) {
          cs.assign([sh, &m, &slot, seq](asio::cancellation_type) {
            std::unique_ptr<Parked> p;
            {
              std::lock_guard l(m);
              if (slot.seq == seq && slot.parked) p = std::move(slot.parked);
            }
            if (p) p->complete(asio::error::operation_aborted);
          });
        }
        slot.parked = std::make_unique<ParkedImpl<H>>(std::move(handler));
      },
      token);
}

asio::ip::tcp::endpoint tcp_ep(const Endpoint& e) { return {to_address(e), e.port}; }
asio::ip::udp::endpoint udp_ep(const Endpoint& e) { return {to_address(e), e.port}; }

[[noreturn]] void throw_status(IoStatus s) {
  switch (s) {
    case IoStatus::reset:
      throw Error("connection reset by peer");
    case IoStatus::timed_out:
      throw Error("connection timed out", ErrorKind::timed_out);
    default:
      throw Error("connection closed");
  }
}

void close_all(const std::shared_ptr<Shared>& sh) {
  std::vector<std::unique_ptr<Parked>> done;
  {
    std::lock_guard lock(sh->in_m);
    sh->in_closed = true;
    sh->signal(sh->input_slot, done);
  }
  {
    std::lock_guard lock(sh->tx_m);
    sh->tx_stopped = true;
    if (!sh->tx_busy) sh->close_tx_fd();
  }
  {
    std::lock_guard lock(sh->m);
    sh->closed = true;
    sh->signal(sh->accept, done);
    sh->signal(sh->udp, done);
    sh->signal(sh->output, done);
    for (auto& s : sh->streams) {
      sh->signal(s.read, done);
      sh->signal(s.write, done);
    }
  }
  for (auto& p : done) p->complete({});
  sh->wake_runner(sh);  // so its loop sees the end
}

}  // namespace

Endpoint to_endpoint(const asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v4()) return Endpoint::v4_of(addr.to_v4().to_bytes().data(), port);
  return Endpoint::v6_of(addr.to_v6().to_bytes().data(), port);
}

asio::ip::address to_address(const Endpoint& e) {
  if (!e.v6) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), e.addr.data(), 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), e.addr.data(), 16);
  return asio::ip::address_v6(b);
}

const char* udp_send_name(UdpSend r) noexcept {
  switch (r) {
    case UdpSend::sent:
      return "sent";
    case UdpSend::too_large:
      return "datagram too large for the MTU";
    case UdpSend::family_mismatch:
      return "source and destination are of different address families";
    case UdpSend::bad_address:
      return "address is not unicast or port is 0";
    case UdpSend::stack_gone:
      return "netstack is gone";
  }
  return "?";
}

// --- packet sink and stream

asio::awaitable<void> PacketSink::send(std::vector<std::uint8_t> packet) {
  for (;;) {
    {
      std::unique_lock lock(s_->in_m);
      if (s_->in_closed) throw Error("netstack is gone");
      if (s_->input.size() < s_->input_capacity) {
        s_->input.push_back(std::move(packet));
        bool first = s_->input.size() == 1;
        lock.unlock();
        if (first) s_->wake_runner(s_);
        co_return;
      }
    }
    co_await wait_on(s_, s_->in_m, s_->input_slot, s_->in_closed, asio::use_awaitable);
  }
}

void PacketSink::deliver(std::span<const std::span<const std::uint8_t>> packets) {
  bool closed = s_->with_core(s_, [&](Core& core) {
    if (s_->closed) return true;
    TimePoint now = Clock::now();
    for (auto p : packets) core.on_packet(p.data(), p.size(), now);
    core.end_batch(now);
    return false;
  });
  if (closed) throw Error("netstack is gone");
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> PacketStream::next() {
  for (;;) {
    if (pos_ < batch_.size()) co_return std::move(batch_[pos_++]);
    batch_.clear();
    pos_ = 0;
    bool closed = s_->with_core(s_, [&](Core& core) {
      TimePoint now = Clock::now();
      for (int i = 0; i < 64; ++i) {
        auto p = core.pop_output(now);
        if (!p) break;
        batch_.push_back(std::move(*p));
      }
      return s_->closed;
    });
    if (!batch_.empty()) continue;
    if (closed) co_return std::nullopt;
    co_await wait_on(s_, s_->m, s_->output, s_->closed, asio::use_awaitable);
  }
}

void PacketStream::write_directly(int fd, std::function<bool(int)> on_error,
                                  std::optional<asio::any_io_executor> writer) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw Error("duplicate the device descriptor for the stack", Error::os(errno));
  {
    std::lock_guard lock(s_->tx_m);
    if (s_->tx_stopped) {
      ::close(own);
      return;
    }
    s_->tx_fd = own;
    s_->tx_error = std::move(on_error);
    s_->tx_writer = std::move(writer);
  }
  // Whatever the core holds already goes out on the next call into it.
  s_->with_core(s_, [&](Core&) {
    s_->direct = true;
    return 0;
  });
}

void PacketStream::recycle(std::vector<std::uint8_t>&& buffer) {
  std::lock_guard lock(s_->m);
  s_->core.recycle(std::move(buffer));
}

// --- runner

Runner::~Runner() {
  if (s_) close_all(s_);
}

namespace {

asio::awaitable<void> run_core(std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto loop = [](std::shared_ptr<Shared> sh) -> asio::awaitable<void> {
    std::vector<std::vector<std::uint8_t>> batch;
    for (;;) {
      sh->wake_pending.store(false);
      {
        std::vector<std::unique_ptr<Parked>> done;
        {
          std::lock_guard lock(sh->in_m);
          if (sh->in_closed) break;
          while (!sh->input.empty()) {
            batch.push_back(std::move(sh->input.front()));
            sh->input.pop_front();
          }
          sh->signal(sh->input_slot, done);
        }
        for (auto& p : done) p->complete({});
      }
      TimePoint deadline = sh->with_core(sh, [&](Core& core) {
        TimePoint now = Clock::now();
        for (auto& p : batch) {
          core.on_packet(p.data(), p.size(), now);
          core.recycle(std::move(p));
        }
        core.end_batch(now);
        core.poll(now);
        sh->runner_deadline = core.next_deadline();
        return sh->runner_deadline;
      });
      batch.clear();
      if (sh->wake_pending.load()) continue;
      {
        std::lock_guard lock(sh->in_m);
        if (!sh->input.empty()) continue;
      }
      if (deadline == TimePoint::max()) {
        sh->timer->expires_at(asio::steady_timer::time_point::max());
      } else {
        sh->timer->expires_at(deadline);
      }
      std::error_code ec;
      co_await sh->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  {
    std::lock_guard lock(sh->wake_m);
    sh->strand.emplace(strand);
    sh->timer.emplace(strand);
  }
  // However the task ends (also when its runtime destroys it), nothing may post to the
  // strand or use the timer afterwards.
  struct Unhook {
    Shared& s;
    ~Unhook() {
      std::lock_guard lock(s.wake_m);
      s.timer.reset();
      s.strand.reset();
    }
  } unhook{*sh};
  try {
    co_await asio::co_spawn(strand, loop(sh), asio::use_awaitable);
  } catch (...) {
    close_all(sh);
    throw;
  }
  close_all(sh);
}

}  // namespace

// The coroutine holds its own reference: the Runner may move or go away once it started.
asio::awaitable<void> Runner::run() { return run_core(s_); }

// --- TCP

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    id_ = o.id_;
    slots_ = o.slots_;
  }
  return *this;
}

TcpStream::~TcpStream() { release(); }

void TcpStream::release() noexcept {
  if (!s_) return;
  s_->with_core(s_, [&](Core& core) {
    core.release(id_, Clock::now());
    slots_->read.signalled = slots_->write.signalled = false;
    return 0;
  });
  s_.reset();
}

asio::awaitable<std::size_t> TcpStream::read(asio::mutable_buffer buf) {
  for (;;) {
    if (auto n = try_read(buf)) co_return *n;
    co_await wait_on(s_, s_->m, slots_->read, s_->closed, asio::use_awaitable);
  }
}

std::optional<std::size_t> TcpStream::try_read(asio::mutable_buffer buf) {
  auto [r, closed] = s_->with_core(s_, [&](Core& core) {
    return std::pair{
        core.read(id_, static_cast<std::uint8_t*>(buf.data()), buf.size(), Clock::now()),
        s_->closed};
  });
  if (r.status == IoStatus::ok) return r.n;
  if (r.status != IoStatus::would_block) throw_status(r.status);
  if (closed) throw Error("netstack is gone");
  return std::nullopt;
}

asio::awaitable<void> TcpStream::write(asio::const_buffer buf) {
  auto p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left) {
    auto [r, closed] = s_->with_core(
        s_, [&](Core& core) { return std::pair{core.write(id_, p, left, Clock::now()), s_->closed}; });
    if (r.status == IoStatus::ok) {
      p += r.n;
      left -= r.n;
      continue;
    }
    if (r.status != IoStatus::would_block) throw_status(r.status);
    if (closed) throw Error("netstack is gone");
    co_await wait_on(s_, s_->m, slots_->write, s_->closed, asio::use_awaitable);
  }
}

void TcpStream::shutdown_write() {
  s_->with_core(s_, [&](Core& core) {
    core.shutdown_write(id_, Clock::now());
    return 0;
  });
}

void TcpStream::abort() {
  s_->with_core(s_, [&](Core& core) {
    core.abort(id_, Clock::now());
    return 0;
  });
}

std::optional<TcpState> TcpStream::state() const {
  std::lock_guard lock(s_->m);
  return s_->core.state(id_);
}

asio::awaitable<std::optional<Accepted>> TcpListener::accept() {
  for (;;) {
    StreamSlots* slots = nullptr;
    auto [a, closed] = s_->with_core(s_, [&](Core& core) {
      auto r = core.accept();
      if (r) {
        slots = &s_->slots(r->id);
        slots->read.signalled = slots->write.signalled = false;
      }
      return std::pair{r, s_->closed};
    });
    if (a)
      co_return Accepted{TcpStream(s_, a->id, slots), tcp_ep(a->source), tcp_ep(a->destination)};
    if (closed) co_return std::nullopt;
    co_await wait_on(s_, s_->m, s_->accept, s_->closed, asio::use_awaitable);
  }
}

// --- UDP

asio::awaitable<std::optional<UdpDatagram>> UdpSocket::receive() {
  for (;;) {
    auto [d, closed] = s_->with_core(
        s_, [&](Core& core) { return std::pair{core.udp_receive(), s_->closed}; });
    if (d)
      co_return UdpDatagram{std::move(d->payload), udp_ep(d->source), udp_ep(d->destination)};
    if (closed) co_return std::nullopt;
    co_await wait_on(s_, s_->m, s_->udp, s_->closed, asio::use_awaitable);
  }
}

UdpSend UdpSocket::send(std::span<const std::uint8_t> payload,
                        const asio::ip::udp::endpoint& source,
                        const asio::ip::udp::endpoint& destination) {
  Endpoint src = to_endpoint(source.address(), source.port());
  Endpoint dst = to_endpoint(destination.address(), destination.port());
  return s_->with_core(s_, [&](Core& core) {
    if (s_->closed) return UdpSend::stack_gone;
    switch (core.udp_send(payload.data(), payload.size(), src, dst, Clock::now())) {
      case UdpSendStatus::sent:
        return UdpSend::sent;
      case UdpSendStatus::too_large:
        return UdpSend::too_large;
      case UdpSendStatus::family_mismatch:
        return UdpSend::family_mismatch;
      case UdpSendStatus::bad_address:
        return UdpSend::bad_address;
    }
    return UdpSend::bad_address;
  });
}

Counters Monitor::counters() const {
  std::lock_guard lock(s_->m);
  return s_->core.counters();
}

void Monitor::trim() {
  {
    std::lock_guard lock(s_->m);
    s_->core.trim();
  }
  std::lock_guard lock(s_->tx_m);
  if (!s_->tx_busy && s_->tx_queue.empty()) s_->tx_queue.shrink_to_fit();
}

Stack build(const Settings& settings) {
  if (settings.mtu < 576 || settings.mtu > 9000)
    throw Error(fmt::format("MTU {} is outside 576..9000", settings.mtu));
  if (settings.icmp) throw Error("ICMP is not supported by the netstack");
  if (!settings.input_queue || !settings.accept_queue || !settings.udp_queue ||
      !settings.output_queue)
    throw Error("netstack queues must not be empty");
  if (settings.tcp_receive_buffer < 4096 || settings.tcp_send_buffer < 4096 ||
      settings.tcp_receive_buffer > (1u << 30) || settings.tcp_send_buffer > (1u << 30))
    throw Error("netstack TCP buffers must be between 4 KiB and 1 GiB");
  Settings s = settings;
  if (s.isn_key[0] == 0 && s.isn_key[1] == 0) {
    std::random_device rd;
    for (auto& k : s.isn_key) k = (std::uint64_t{rd()} << 32) ^ rd();
  }
  auto sh = std::make_shared<Shared>(s);
  sh->input_capacity = settings.input_queue;
  Stack st{PacketSink(sh), PacketStream(sh), Runner(sh), std::nullopt, std::nullopt, Monitor(sh)};
  if (settings.udp) st.udp.emplace(sh);
  if (settings.tcp) st.tcp.emplace(sh);
  return st;
}

}  // namespace velmora::netstack
