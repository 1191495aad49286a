// ASCII text helpers: case folding, case-insensitive comparison, trimming and
// hex digits. Only the bytes 'A'..'Z' and 'a'..'z' change case; every other
// byte (UTF-8 included) is left as it is, whatever the process's locale.
//
//   if (ascii::EqualsNoCase(header, "chunked")) ...
//   std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace itemgate::ascii {

constexpr char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `s` with 'A'..'Z' turned to 'a'..'z'.
inline std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A copy of `s` with 'a'..'z' turned to 'A'..'Z'.
inline std::string Uppered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

constexpr bool ContainsNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (StartsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value 0..15 of a hex digit of either case; -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Space or tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The C white space: space, \t, \n, \v, \f, \r.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// `s` without the leading and trailing bytes found in `set`.
constexpr std::string_view TrimAny(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// `s` without leading and trailing spaces and tabs.
constexpr std::string_view TrimBlanks(std::string_view s) {
  return TrimAny(s, " \t");
}

// `s` without leading and trailing C white space (see IsSpace).
constexpr std::string_view TrimSpace(std::string_view s) {
  return TrimAny(s, " \t\n\v\f\r");
}

}  // namespace itemgate::ascii
