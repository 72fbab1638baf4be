// The completion token of the asio calls whose error is read as a value, never thrown: a closed
// socket or a cancelled timer is an answer there, not an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tavo::rt
