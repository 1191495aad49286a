// The response operations a handler may use on its request's answer.
//
//   http::ResponseOf(ctx).WriteLine("Hello World!");
//
// Nothing reaches the client before the whole middleware chain has
// finished; the server sends the buffer in one write.
#pragma once

#include <string_view>

#include "core/base/ctx.h"

namespace itemgate::http {

class Response {
 public:
  virtual ~Response() = default;
  // Appends to the buffer; sets the status to 200 if none is set yet.
  virtual void Write(std::string_view text) = 0;
  // Write(text) then "\n".
  virtual void WriteLine(std::string_view text) = 0;
};

// The response of the request that `ctx` belongs to.
// REQUIRES: ctx was made by the HTTP server for a request.
Response& ResponseOf(Ctx& ctx);

}  // namespace itemgate::http
