// Platform: POSIX. Asio's epoll reactor keeps, per socket, whether a read is
// to be tried before waiting, and the reads waiting for an event; it offers
// no call for either, so they (and the socket's reactor data) are reached
// through explicit instantiations, which may name private members. Only the
// Asio version checked against (that of Boost 1.81) uses them; other
// versions (until checked) and other reactors keep trying every read first.
#include "core/http/internal/read_readiness.h"

#if defined(BOOST_ASIO_HAS_EPOLL) &&                \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_ASIO_VERSION == 102600
#define ITEMGATE_EPOLL_READ_READINESS 1
#endif

#ifdef ITEMGATE_EPOLL_READ_READINESS
namespace itemgate::http::internal {

namespace {

using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using SocketBase = asio::basic_socket<tcp, asio::any_io_executor>;
using SocketImpl =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                 asio::any_io_executor>;
using OpQueue = asio::detail::op_queue<asio::detail::reactor_op>;

// A member pointer to a private member, taken where access is not checked.
template <class Tag, typename Tag::Type kMember>
struct Expose {
  friend typename Tag::Type Member(Tag) { return kMember; }
};

struct ImplTag {
  using Type = SocketImpl SocketBase::*;
  friend Type Member(ImplTag);
};
struct TryFirstTag {
  using Type = bool (State::*)[Reactor::max_ops];
  friend Type Member(TryFirstTag);
};
struct QueuesTag {
  using Type = OpQueue (State::*)[Reactor::max_ops];
  friend Type Member(QueuesTag);
};

template struct Expose<ImplTag, &SocketBase::impl_>;
template struct Expose<TryFirstTag, &State::try_speculative_>;
template struct Expose<QueuesTag, &State::op_queue_>;

State* StateOf(const tcp::socket& socket) {
  const SocketBase& base = socket;
  return (base.*Member(ImplTag{})).get_implementation().reactor_data_;
}

}  // namespace

bool ReadWaitsForEvent(const tcp::socket& socket) {
  State* state = StateOf(socket);
  return state != nullptr &&
         !(state->*Member(QueuesTag{}))[Reactor::read_op].empty();
}

void NextReadWaitsForEvent(tcp::socket& socket) {
  State* state = StateOf(socket);
  if (state != nullptr) {
    (state->*Member(TryFirstTag{}))[Reactor::read_op] = false;
  }
}

}  // namespace itemgate::http::internal
#else
namespace itemgate::http::internal {

bool ReadWaitsForEvent(const tcp::socket&) { return false; }
void NextReadWaitsForEvent(tcp::socket&) {}

}  // namespace itemgate::http::internal
#endif
