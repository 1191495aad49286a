// Request: the state of one request as the middleware chain sees it — the
// incoming request's parts, the response being assembled in memory (status,
// headers, buffer), the handler result and the request's error.
//
//   void MyMiddleware(http::Request& r) {
//     r.Next();                       // the rest of the chain
//     if (r.ContentWritten()) return;
//     if (Error e = r.WriteJson(http::JsonValue::Str("done"))) r.Fail(e);
//   }
//
// Thread rule: owned by the one task serving the request; a request may
// move between threads (I/O thread, worker pool) but is never used by two
// at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/error.h"
#include "core/http/json_value.h"
#include "core/http/response.h"

namespace itemgate::http {

class Request;

// One step of a route's chain. It calls r.Next() to run the rest.
using Middleware = void (*)(Request& r);

// The parts of the incoming request the chain may read. Implemented by the
// server; views stay valid while the request is served.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual std::string_view Method() const = 0;  // as sent
  virtual std::string_view Target() const = 0;  // path?query as sent
  // First value of a header (name without letter case); empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  virtual bool HasHeader(std::string_view name) const = 0;
  virtual std::string_view Body() const = 0;
  virtual bool HasBody() const = 0;  // non-zero Content-Length, or chunked
};

class Request final : public Response {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The final step of the chain (the handler invocation).
  using Final = void (*)(Request& r, const void* arg);

  Request(Ctx& ctx, const Incoming& in) : ctx_(ctx), in_(in) {
    ctx_.http_state = this;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() override;

  Ctx& ctx() { return ctx_; }
  const Incoming& in() const { return in_; }

  // --- the chain -------------------------------------------------------
  // Sets the chain Next() walks: the middlewares in order, then `final`.
  void SetChain(const std::vector<Middleware>* mws, Final final,
                const void* final_arg) {
    mws_ = mws;
    final_ = final;
    final_arg_ = final_arg;
    next_ = 0;
  }
  // Runs the next step of the chain (a middleware or the final step).
  void Next();

  // --- response state --------------------------------------------------
  // 0 while no status is set.
  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  // True when the buffer holds bytes (nothing is sent before the chain ends).
  bool ContentWritten() const { return !body_.empty(); }
  const std::string& Buffer() const { return body_; }
  std::string& MutableBuffer() { return body_; }

  void Write(std::string_view text) override;
  void WriteLine(std::string_view text) override;
  // Sets Content-Type "application/json"; appends texts unchanged and other
  // values as JSON; status 200 if none yet. A value that cannot be written
  // (a NaN or infinite number) changes nothing and gives the error (code
  // 68) to end the request with:
  //   if (Error e = r.WriteJson(v)) r.Fail(std::move(e));
  Error WriteJson(const JsonValue& v);
  // Ends the request as failed: status 500, `err` as its error and its full
  // text as the whole buffer.
  void Fail(Error err);
  // Sets the status and appends `content`, or the status's reason text when
  // `content` is empty.
  void WriteStatus(int status, std::string_view content = {});

  // Response headers. SetHeader replaces a header of the same name (names
  // without letter case).
  void SetHeader(std::string_view name, std::string_view value);
  // The value of a response header, or nullptr.
  const std::string* ResponseHeader(std::string_view name) const;
  const Headers& ResponseHeaders() const { return headers_; }

  // The handler's result (null when it gave none) and the request's error.
  const JsonValue& HandlerResult() const { return result_; }
  void SetHandlerResult(JsonValue v) { result_ = std::move(v); }
  const Error& GetError() const { return error_; }
  void SetError(Error e) { error_ = std::move(e); }

  // Whether a route matched (false for the 404 of an unknown route).
  bool Served() const { return served_; }
  void SetServed(bool s) { served_ = s; }
  // The matched route's path ("/articulo/add"); empty before a route matched.
  std::string_view RoutePath() const { return route_path_; }
  void SetRoutePath(std::string_view p) { route_path_ = p; }
  // The name of the API key the request presented; empty when keys are off.
  std::string_view KeyName() const { return key_name_; }
  void SetKeyName(std::string_view name) { key_name_ = name; }

 private:
  Ctx& ctx_;
  const Incoming& in_;
  const std::vector<Middleware>* mws_ = nullptr;
  Final final_ = nullptr;
  const void* final_arg_ = nullptr;
  std::size_t next_ = 0;
  int status_ = 0;
  bool served_ = false;
  std::string_view route_path_;
  std::string_view key_name_;  // the installed key's, which outlives requests
  std::string body_;
  Headers headers_;
  JsonValue result_;
  Error error_;
};

// The standard reason text of an HTTP status ("Not Found"); "" if unknown.
std::string_view StatusText(int status);

// The standard response middleware: after the chain, when nothing was
// written and the answer is no stream, writes the envelope record
// {"code","message","data"} from the request's error or status.
void MiddlewareResponseStandard(Request& r);

}  // namespace itemgate::http
