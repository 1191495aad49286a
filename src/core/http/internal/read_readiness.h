// Skipping the read a socket's reactor tries before it waits.
//
// Asio tries every read at once and waits for the reactor's readiness event
// only when the socket has nothing. Between two requests on a keep-alive
// connection that first try always finds nothing (the client has not seen
// the answer yet), so it costs a system call per request for nothing. Where
// the reactor allows it, the session asks the next read to wait for the
// event at once, when it knows that no readiness event of the socket was
// handled since its last read emptied it: that read was completed by the
// reactor's event itself (the reactor completes it within its handling of
// the event, before it looks at any other), and the connection has not
// waited for anything since. Elsewhere both calls do nothing.
#pragma once

#include "core/http/internal/coroutine.h"

namespace itemgate::http::internal {

// Whether a read started on `socket` waits in its reactor for a readiness
// event (as opposed to one that completed at once). Called right after the
// read is started, on the socket's own thread.
bool ReadWaitsForEvent(const tcp::socket& socket);

// Makes the next read started on `socket` wait for the reactor's readiness
// event without trying the socket first. Only when no readiness event of the
// socket was handled since a read emptied it: bytes that arrived since still
// have their event to come. On the socket's own thread.
void NextReadWaitsForEvent(tcp::socket& socket);

}  // namespace itemgate::http::internal
