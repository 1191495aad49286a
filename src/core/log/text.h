// Text pieces of a log line: time stamps, file names from date patterns and
// the joining of message values.
//
//   logger.Info(&ctx, log::Join("scan", code, "took", ms, "ms"));
//   std::string name = log::FileNameFor("error-{Ymd}.log", now);
//
// All functions are pure and safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/datetime.h"
#include "core/base/error.h"

namespace itemgate::log {

// `t` formatted by a date pattern. Letters: Y year (4 digits), y year (2),
// m month (2), n month, d day (2), j day, H hour (2), G hour, i minute (2),
// s second (2), v milliseconds (3), u microseconds (6), P offset +hh:mm,
// O offset +hhmm, T "Z" or +hh:mm. A backslash writes the next character as
// it is; every other character stays as it is.
std::string FormatDate(std::string_view pattern, const DateTime& t);

// The default stamp: 2025-03-09T14:05:09.123+08:00 (Z for a zero offset).
std::string DefaultTimestamp(const DateTime& t);

// `pattern` with every "{...}" replaced by `t` formatted by its content.
std::string FileNameFor(std::string_view pattern, const DateTime& t);

// Appends one message value by the joining rule: a blank before it unless
// `out` is empty or ends with a line feed; then a leading line feed of the
// value is dropped when `out` already ends with one.
void AppendValue(std::string& out, std::string_view value);

// One value as message text: texts as they are, errors as their full text,
// everything else as fmt writes it.
template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, itemgate::Error>) {
    return v.FullText();
  } else {
    return fmt::format("{}", v);
  }
}

// The message of several values, joined by the rule of AppendValue.
template <class... Args>
std::string Join(const Args&... values) {
  std::string out;
  (AppendValue(out, ValueText(values)), ...);
  return out;
}

}  // namespace itemgate::log
