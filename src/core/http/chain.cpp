// The chain of one matched request, exception recovery and final status.
#include "core/http/internal/chain.h"

#include <exception>
#include <string>

#include "core/log/stack.h"

namespace itemgate::http::internal {

namespace {

struct InvokeArg {
  const RouteEntry* route;
  const ServeOptions* options;
};

void InvokeFinal(Request& r, const void* p) {
  const auto& arg = *static_cast<const InvokeArg*>(p);
  try {
    if (arg.options->body_too_large) {
      r.Fail(BodyReadError("http: request body too large"));
      return;
    }
    const Incoming& in = r.in();
    RequestView view{in.Method(),  in.Target(), in.Header("Content-Type"),
                     in.HasBody(), in.Body(),   arg.options->body_buffer};
    Result<Params> params = CollectParams(
        view, {arg.options->form_parsing_memory, arg.route->body});
    if (!params) {
      // Decoding failures end the request like an exception would.
      r.Fail(params.error());
      return;
    }
    Result<JsonValue> res = arg.route->invoke(r.ctx(), *params);
    if (res) {
      r.SetHandlerResult(std::move(*res));
    } else {
      r.SetError(res.error());
    }
  } catch (...) {
    r.Fail(RecoveredError());
    return;
  }
  if (r.Status() == 0) r.SetStatus(200);
}

}  // namespace

Error RecoveredError() {
  try {
    throw;
  } catch (const Error& e) {
    if (e.HasCode() || !e.Stack().empty()) return e;
    return Error::WrapCode(e, codes::kInternalPanic, "exception recovered")
        .WithStack(log::StackDescription());
  } catch (const std::exception& e) {
    return Error::WithCode(codes::kInternalPanic,
                           std::string("exception recovered: ") + e.what())
        .WithStack(log::StackDescription());
  } catch (...) {
    return Error::WithCode(codes::kInternalPanic,
                           "exception recovered: unknown exception")
        .WithStack(log::StackDescription());
  }
}

void RunRoute(Request& r, const RouteEntry& route,
              const ServeOptions& options) {
  InvokeArg arg{&route, &options};
  r.SetServed(true);
  r.SetRoutePath(route.path);
  r.SetChain(&route.middlewares, &InvokeFinal, &arg);
  try {
    r.Next();
  } catch (...) {
    r.Fail(RecoveredError());
  }
}

void FinishStatus(Request& r) {
  if (r.Status() == 0) {
    if (r.Served() || r.ContentWritten()) {
      r.SetStatus(200);
    } else if (r.GetError()) {
      if (!r.ContentWritten()) r.Write(r.GetError().FullText());
      r.SetStatus(500);
    } else {
      r.SetStatus(404);
    }
  }
  if (r.Status() != 200 && !r.ContentWritten()) r.WriteStatus(r.Status());
}

}  // namespace itemgate::http::internal
