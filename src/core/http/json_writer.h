// JSON writer for answers and for the JSON text of bound values.
//
//   Result<std::string> body = http::WriteJson(envelope);
//   if (!body) return body.error();  // "JSON cannot represent NaN"
//
// Compact output, no trailing line feed. Map members in ascending byte order
// of their keys, records in the order their members were added. Texts are
// UTF-8; '"' and '\\' escaped, \n \r \t \b \f, other control characters as
// \u00xx, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped, and
// every byte of an invalid UTF-8 sequence as \ufffd. Numbers held as text are
// written as they are; doubles in their shortest round-trip form, in
// exponent form only below 1e-6 or from 1e21 on (1e-7, 1e+21).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/http/json_value.h"

namespace itemgate::http {

// The JSON text of `v`. Fails for a value that cannot be written, a NaN or
// infinite double: "JSON cannot represent NaN" (or "+Inf", "-Inf").
Result<std::string> WriteJson(const JsonValue& v);

// Appends the JSON text of `v` to `out`. Fails as WriteJson does, and then
// leaves `out` as it was.
Error AppendJson(std::string& out, const JsonValue& v);

// Appends `s` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the writer's form of a finite double. REQUIRES: std::isfinite(d).
void AppendJsonDouble(std::string& out, double d);

}  // namespace itemgate::http
