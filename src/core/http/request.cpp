// Per-request response state, the chain walk and the standard middleware.
#include "core/http/request.h"

#include "core/base/ascii.h"
#include "core/http/json_writer.h"
#include "core/http/multipart.h"
#include "core/log/stack.h"

namespace itemgate::http {

Request::~Request() {
  if (ctx_.http_state == this) ctx_.http_state = nullptr;
}

void Request::Next() {
  if (mws_ != nullptr && next_ < mws_->size()) {
    Middleware m = (*mws_)[next_++];
    m(*this);
    return;
  }
  if (final_ != nullptr) {
    Final f = final_;
    final_ = nullptr;  // runs once
    f(*this, final_arg_);
  }
}

void Request::Write(std::string_view text) {
  body_.append(text);
  if (status_ == 0) status_ = 200;
}

void Request::WriteLine(std::string_view text) {
  body_.reserve(body_.size() + text.size() + 1);
  body_.append(text);
  body_.push_back('\n');
  if (status_ == 0) status_ = 200;
}

Error Request::WriteJson(const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::kString) {
    body_.append(v.AsString());
  } else if (Error e = AppendJson(body_, v)) {
    // Reported as the chain reports any other answer it could not make
    // (code 68, with where it happened); the headers stay as they are, so
    // that the error's text is answered as plain text.
    return Error::WithCode(codes::kInternalPanic,
                           "exception recovered: " + e.FullText())
        .WithStack(log::StackDescription());
  }
  SetHeader("Content-Type", "application/json");
  if (status_ == 0) status_ = 200;
  return Error();
}

void Request::Fail(Error err) {
  body_ = err.FullText();
  status_ = 500;
  error_ = std::move(err);
}

void Request::WriteStatus(int status, std::string_view content) {
  status_ = status;
  body_.append(content.empty() ? StatusText(status) : content);
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (ascii::EqualsNoCase(k, name)) {
      v.assign(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

const std::string* Request::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (ascii::EqualsNoCase(k, name)) return &v;
  }
  return nullptr;
}

// clang-format off
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}
// clang-format on

void MiddlewareResponseStandard(Request& r) {
  r.Next();
  if (r.ContentWritten()) return;
  if (const std::string* ct = r.ResponseHeader("Content-Type")) {
    const std::string media = MediaTypeOf(*ct);
    if (media == "text/event-stream" || media == "application/octet-stream" ||
        media == "multipart/x-mixed-replace") {
      return;
    }
  }
  Code code = codes::kOk;
  std::string message;
  if (const Error& err = r.GetError()) {
    code = err.HasCode() ? err.GetCode() : codes::kInternalError;
    message = err.FullText();
  } else {
    switch (r.Status()) {
      case 0:
      case 200:
        code = codes::kOk;
        break;
      case 403:
        code = codes::kNotAuthorized;
        break;
      case 404:
        code = codes::kNotFound;
        break;
      default:
        code = codes::kUnknown;
        break;
    }
    message = std::string(code.message);
    if (code.number != codes::kOk.number) {
      r.SetError(Error::WithCode(code, ""));
    }
  }
  JsonValue env = JsonValue::Record();
  env.AddNew("code", JsonValue::Int(code.number));
  env.AddNew("message", JsonValue::Str(std::move(message)));
  env.AddNew("data", r.HandlerResult());
  if (Error e = r.WriteJson(env)) r.Fail(std::move(e));
}

Response& ResponseOf(Ctx& ctx) {
  return *static_cast<Request*>(ctx.http_state);
}

}  // namespace itemgate::http
