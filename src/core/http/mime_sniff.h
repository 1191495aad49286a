// Content-Type of a body that the service gave none for, derived from the
// body's first 512 bytes by the WHATWG MIME-sniffing rules.
//
//   SniffContentType("Hello World!\n") == "text/plain; charset=utf-8"
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace itemgate::http {

// One of a fixed set of static texts, e.g. "text/html; charset=utf-8",
// "image/png", "text/plain; charset=utf-8" (also for an empty body) or
// "application/octet-stream" for binary data.
std::string_view SniffContentType(std::string_view body);

}  // namespace itemgate::http
