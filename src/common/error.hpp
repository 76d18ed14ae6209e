// The program's one error type: a chain of context texts, outermost first.
//
// Every operation that can fail throws `velmora::Error` (never another exception type across a
// module boundary). Each layer that passes a failure upward adds one context text naming what it
// was doing, a verb and its object in lower case without a final period ("open {}", "run {}").
// The per-packet paths of the user-space stack do not throw; they return status values.
#pragma once

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora {

// Kinds that callers must recognise anywhere in a chain.
enum class ErrorKind : unsigned {
  generic = 0,
  password_required = 1u << 0,  // ssh needs a password and none is configured (`up` exits 3)
  timed_out = 1u << 1,
  cancelled = 1u << 2,
  invalid_data = 1u << 3,    // a local peer sent or was to be sent a malformed message
  unexpected_eof = 1u << 4,  // a local peer closed the connection where a message was due
};

class Error : public std::exception {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::generic);
  // An error whose outermost text is `text` and whose causes are `cause`'s chain.
  Error(std::string text, const Error& cause);

  // An operating-system error as a cause: its text is the system's message.
  static Error os(int errnum);

  // Adds an outer context text.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& message() const noexcept { return chain_.front(); }
  // The whole chain joined by ": " (what "{:#}" prints).
  std::string full() const;
  bool is(ErrorKind kind) const noexcept { return (kinds_ & static_cast<unsigned>(kind)) != 0; }
  Error& mark(ErrorKind kind) noexcept {
    kinds_ |= static_cast<unsigned>(kind);
    return *this;
  }
  // errno of the operating-system error in the chain, 0 when there is none.
  int os_error() const noexcept { return errno_; }

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;
  unsigned kinds_ = 0;
  int errno_ = 0;
};

// "Error: " and the outermost text; with causes, an empty line, "Caused by:" and each cause on
// its own line (one cause indented by four blanks; two or more numbered from 0 in five columns).
// No final newline.
std::string format_error_block(const Error& e);

// The causes of `e` without its outermost text (`e` itself when it has no cause), to be put under
// another outer text. The innermost cause keeps `e`'s operating-system error; kinds are not
// carried over.
Error cause_of(const Error& e);

// Throws Error(context) caused by the operating-system error `errnum`.
[[noreturn]] void throw_os_error(std::string context, int errnum = errno);

// Throws the operating-system error `errnum` of a blocking call on a local socket; EAGAIN (its
// SO_RCVTIMEO or SO_SNDTIMEO ran out) is marked timed_out as well.
[[noreturn]] void throw_socket_error(int errnum);

// Throws "peer closed the connection" (ErrorKind::unexpected_eof).
[[noreturn]] void throw_peer_closed();

// Turns whatever is being handled in a catch block into an Error (std::system_error and other
// std::exception types keep their text).
Error current_error();

// Runs `f`; any failure gets `ctx` as its outer text.
template <class F>
decltype(auto) with_context(std::string ctx, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_error().context(std::move(ctx));
  }
}

}  // namespace velmora

// "{}" prints the outermost text, "{:#}" the whole chain joined by ": ".
template <>
struct fmt::formatter<velmora::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const velmora::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
