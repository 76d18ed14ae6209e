#include "common/error.hpp"

#include <cstring>
#include <new>
#include <system_error>

namespace velmora {

Error::Error(std::string text, ErrorKind kind) : kinds_(static_cast<unsigned>(kind)) {
  chain_.push_back(std::move(text));
}

Error::Error(std::string text, const Error& cause)
    : kinds_(cause.kinds_), errno_(cause.errno_) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(text));
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

Error Error::os(int errnum) {
  Error e(std::strerror(errnum));
  e.errno_ = errnum;
  if (errnum == ETIMEDOUT) e.mark(ErrorKind::timed_out);
  return e;
}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error cause_of(const Error& e) {
  const auto& c = e.chain();
  if (c.size() < 2) return e;
  Error out = e.os_error() != 0 ? Error::os(e.os_error()) : Error(c.back());
  for (size_t i = c.size() - 2; i >= 1; --i) out.context(c[i]);
  return out;
}

std::string format_error_block(const Error& e) {
  const auto& c = e.chain();
  std::string out = "Error: " + c.front();
  if (c.size() == 1) return out;
  out += "\n\nCaused by:";
  if (c.size() == 2) {
    out += "\n    " + c[1];
    return out;
  }
  // For the chain "up", "open x", "denied" this prints "0: open x" and then "1: denied"; the
  // outermost text is already in the first line.
  for (size_t i = 1; i < c.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, c[i]);
  return out;
}

void throw_os_error(std::string context, int errnum) {
  throw Error(std::move(context), Error::os(errnum));
}

void throw_socket_error(int errnum) {
  Error e = Error::os(errnum);
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) e.mark(ErrorKind::timed_out);
  throw e;
}

void throw_peer_closed() { throw Error("peer closed the connection", ErrorKind::unexpected_eof); }

// Rethrows the exception in flight to sort it by type, so it may be called only while one is being
// handled: with none active, the bare throw ends the program. Error comes first because the
// std::exception handler would match it too and lose its chain.
Error current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      return Error::os(e.code().value());
    }
    return Error(e.code().message());
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace velmora
