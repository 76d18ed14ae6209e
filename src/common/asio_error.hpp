// Turning the error codes of asynchronous operations into velmora::Error.
#pragma once

#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace velmora {

// Completion token that returns the error code with the results instead of throwing.
inline constexpr auto use_nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// An operating-system error keeps its errno (Error::os); other codes keep their message.
inline Error error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return Error::os(ec.value());
  return Error(ec.message());
}

}  // namespace velmora
