// What the server's coroutines share (the main server and the admin
// listener): the Asio and Beast headers and short names, and the completion
// token that gives every asynchronous step its error code instead of
// throwing it.
//
//   auto [ec, n] = co_await stream.async_read_some(buf, internal::kAsTuple);
#pragma once

// GCC 12 mistakes the coroutine frames' paired allocation for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace itemgate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace internal {

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace internal

}  // namespace itemgate::http
