// Time stamps, date patterns and message joining.
#include "core/log/text.h"

#include <cstdlib>

namespace itemgate::log {
namespace {

void Pad(std::string& out, long v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(digits.size()) < width)
    out.append(width - digits.size(), '0');
  out += digits;
}

void Offset(std::string& out, int minutes, bool colon) {
  out += minutes < 0 ? '-' : '+';
  int m = std::abs(minutes);
  Pad(out, m / 60, 2);
  if (colon) out += ':';
  Pad(out, m % 60, 2);
}

}  // namespace

std::string FormatDate(std::string_view pattern, const DateTime& t) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    switch (c) {
      case 'Y':
        Pad(out, t.year, 4);
        break;
      case 'y':
        Pad(out, t.year % 100, 2);
        break;
      case 'm':
        Pad(out, t.month, 2);
        break;
      case 'n':
        Pad(out, t.month, 1);
        break;
      case 'd':
        Pad(out, t.day, 2);
        break;
      case 'j':
        Pad(out, t.day, 1);
        break;
      case 'H':
        Pad(out, t.hour, 2);
        break;
      case 'G':
        Pad(out, t.hour, 1);
        break;
      case 'i':
        Pad(out, t.minute, 2);
        break;
      case 's':
        Pad(out, t.second, 2);
        break;
      case 'v':
        Pad(out, t.nanosecond / 1000000, 3);
        break;
      case 'u':
        Pad(out, t.nanosecond / 1000, 6);
        break;
      case 'P':
        Offset(out, t.offset_minutes, true);
        break;
      case 'O':
        Offset(out, t.offset_minutes, false);
        break;
      case 'T':
        if (t.offset_minutes == 0) {
          out += 'Z';
        } else {
          Offset(out, t.offset_minutes, true);
        }
        break;
      case '\\':
        if (i + 1 < pattern.size()) out += pattern[++i];
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DefaultTimestamp(const DateTime& t) {
  return FormatDate("Y-m-d\\TH:i:s.vT", t);
}

std::string FileNameFor(std::string_view pattern, const DateTime& t) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(i, open - i));
    out += FormatDate(pattern.substr(open + 1, close - open - 1), t);
    i = close + 1;
  }
  out.append(pattern.substr(i));
  return out;
}

void AppendValue(std::string& out, std::string_view value) {
  if (!out.empty()) {
    if (out.back() == '\n') {
      if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    } else {
      out += ' ';
    }
  }
  out.append(value);
}

}  // namespace itemgate::log
