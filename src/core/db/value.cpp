// SqlValue helpers, cell conversion and the statement-with-values rendering.
#include "core/db/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/ascii.h"
#include "core/convert/convert.h"
#include "core/log/escape.h"

namespace itemgate::db {
namespace {

// Spaces, tabs and line ends around a number's text.
std::string_view Trim(std::string_view s) {
  return ascii::TrimAny(s, " \t\r\n");
}

// A decimal text ("-12.3400", "42", "1.5E3") as a double; nullopt when it
// is not wholly a number.
std::optional<double> ParseNumber(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// A decimal text as int64 with the fraction cut off; nullopt when it is no
// number or out of range.
std::optional<std::int64_t> ParseIntCut(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  std::string_view whole = s;
  if (whole.front() == '+') whole.remove_prefix(1);
  std::size_t dot = whole.find('.');
  std::string_view int_part = whole.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = whole.substr(dot + 1);
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (int_part == "-" || int_part.empty()) {
    if (dot == std::string_view::npos) return std::nullopt;
    return 0;  // ".5" or "-.5"
  }
  std::int64_t v = 0;
  auto [p, ec] =
      std::from_chars(int_part.data(), int_part.data() + int_part.size(), v);
  if (ec == std::errc() && p == int_part.data() + int_part.size()) return v;
  // Exponent forms ("1E3") and the like: through double when in range.
  auto d = ParseNumber(s);
  if (!d || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

FieldValue EmptyOf(FieldType type) {
  switch (type) {
    case FieldType::kInt64:
      return std::int64_t{0};
    case FieldType::kDouble:
      return 0.0;
    case FieldType::kFloat:
      return 0.0f;
    case FieldType::kText:
      return std::string();
    case FieldType::kDateTime:
      return OptDateTime();
  }
  return std::int64_t{0};
}

std::string TimeText(const Cell& c) {
  const DateTime& t = c.time;
  switch (c.kind) {
    case Cell::Kind::kDate:
      return t.DateText();
    case Cell::Kind::kTime: {
      std::string s = t.TimeText();
      if (t.nanosecond)
        s += "." + std::to_string(1000000000 + t.nanosecond).substr(1, 7);
      return s;
    }
    case Cell::Kind::kDateTimeOffset:
      return t.OffsetText();
    default: {
      std::string s = t.DateTimeText();
      if (t.nanosecond) {
        std::string frac = std::to_string(1000000000 + t.nanosecond).substr(1);
        while (frac.size() > 3 && frac.back() == '0') frac.pop_back();
        s += "." + frac;
      }
      return s;
    }
  }
}

// Reads exactly `n` digits at `*i`.
bool Digits(std::string_view s, std::size_t* i, int n, int* out) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (*i >= s.size() || s[*i] < '0' || s[*i] > '9') return false;
    v = v * 10 + (s[*i] - '0');
    ++*i;
  }
  *out = v;
  return true;
}

}  // namespace

struct ResultShape::IndexNode {
  const void* key;
  std::vector<int> index;
  IndexNode* next;
};

ResultShape::ResultShape(std::vector<std::string> names,
                         std::vector<int> sql_types)
    : names_(std::move(names)), sql_types_(std::move(sql_types)) {}

ResultShape::~ResultShape() {
  IndexNode* n = indexes_.load(std::memory_order_acquire);
  while (n) {
    IndexNode* next = n->next;
    delete n;
    n = next;
  }
}

const std::vector<int>* ResultShape::FindIndex(const void* key) const {
  for (IndexNode* n = indexes_.load(std::memory_order_acquire); n;
       n = n->next) {
    if (n->key == key) return &n->index;
  }
  return nullptr;
}

const std::vector<int>& ResultShape::AddIndex(const void* key,
                                              std::vector<int> index) const {
  auto* node = new IndexNode{key, std::move(index),
                             indexes_.load(std::memory_order_acquire)};
  for (;;) {
    // Another thread may have added the same key meanwhile: use its index.
    for (IndexNode* n = node->next; n; n = n->next) {
      if (n->key == key) {
        delete node;
        return n->index;
      }
    }
    if (indexes_.compare_exchange_weak(node->next, node,
                                       std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return node->index;
    }
  }
}

const std::vector<std::string>& ResultColumns::names() const {
  static const std::vector<std::string> kNone;
  return shape_ ? shape_->names() : kNone;
}

std::optional<DateTime> ParseSqlDateTime(std::string_view s,
                                         int default_offset_minutes) {
  s = Trim(s);
  DateTime t;
  t.offset_minutes = default_offset_minutes;
  std::size_t i = 0;
  const bool has_date = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (has_date) {
    if (!Digits(s, &i, 4, &t.year) || s[i++] != '-' ||
        !Digits(s, &i, 2, &t.month) || s[i++] != '-' ||
        !Digits(s, &i, 2, &t.day)) {
      return std::nullopt;
    }
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
  }
  if (i < s.size() && s[i] != '+' && s[i] != '-') {
    if (!Digits(s, &i, 2, &t.hour) || i >= s.size() || s[i++] != ':' ||
        !Digits(s, &i, 2, &t.minute)) {
      return std::nullopt;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Digits(s, &i, 2, &t.second)) return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      int scale = 0;
      int frac = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 9) {
          frac = frac * 10 + (s[i] - '0');
          ++scale;
        }
        ++i;
      }
      for (; scale < 9; ++scale) frac *= 10;
      t.nanosecond = frac;
    }
  } else if (!has_date) {
    return std::nullopt;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size()) {
    const char sign = s[i++];
    int oh = 0;
    int om = 0;
    if ((sign != '+' && sign != '-') || !Digits(s, &i, 2, &oh) ||
        i >= s.size() || s[i++] != ':' || !Digits(s, &i, 2, &om) ||
        i != s.size()) {
      return std::nullopt;
    }
    t.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

SqlValue SqlValue::FromField(const FieldValue& f) {
  switch (f.index()) {
    case 0:
      return Int(std::get<0>(f));
    case 1:
      return Double(std::get<1>(f));
    case 2:
      return Double(static_cast<double>(std::get<2>(f)));
    case 3:
      return Text(std::get<3>(f));
    default: {
      const OptDateTime& t = std::get<4>(f);
      return t ? Time(*t) : Null(Kind::kDateTime);
    }
  }
}

FieldValue ConvertCell(const Cell& c, FieldType type) {
  using K = Cell::Kind;
  if (c.kind == K::kNull || c.kind == K::kBinary) return EmptyOf(type);
  switch (type) {
    case FieldType::kInt64:
      switch (c.kind) {
        case K::kInt:
          return c.i;
        case K::kFloat:
          if (!std::isfinite(c.d) || c.d >= 9.2233720368547758e18 ||
              c.d < -9.2233720368547758e18) {
            return std::int64_t{0};
          }
          return static_cast<std::int64_t>(c.d);
        case K::kDecimal:
        case K::kText:
          return ParseIntCut(c.text).value_or(0);
        default:
          return std::int64_t{0};
      }
    case FieldType::kDouble:
    case FieldType::kFloat: {
      std::optional<double> d;
      switch (c.kind) {
        case K::kInt:
          d = static_cast<double>(c.i);
          break;
        case K::kFloat:
          d = c.d;
          break;
        case K::kDecimal:
        case K::kText:
          d = ParseNumber(c.text);
          break;
        default:
          break;
      }
      if (type == FieldType::kFloat) return static_cast<float>(d.value_or(0));
      return d.value_or(0.0);
    }
    case FieldType::kText:
      switch (c.kind) {
        case K::kText:
        case K::kDecimal:
          return c.text;
        case K::kInt:
          return convert::IntToText(c.i);
        case K::kFloat:
          return convert::FloatToText(c.d);
        default:
          return TimeText(c);
      }
    case FieldType::kDateTime:
      switch (c.kind) {
        case K::kDate:
        case K::kTime:
        case K::kDateTime:
        case K::kDateTimeOffset:
          return OptDateTime(c.time);
        case K::kText: {
          // A date-time held as text, read as the server would write it.
          auto t =
              ParseSqlDateTime(c.text, DateTime::NowLocal().offset_minutes);
          return t ? OptDateTime(*t) : OptDateTime();
        }
        default:
          return OptDateTime();
      }
  }
  return EmptyOf(type);
}

std::string ShowValue(const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      return "null";
    case SqlValue::Kind::kInt64:
      return convert::IntToText(v.i);
    case SqlValue::Kind::kDouble:
      return convert::FloatToText(v.d);
    case SqlValue::Kind::kDateTime:
      return "'" + v.t.DateTimeText() + "'";
    case SqlValue::Kind::kText: {
      std::string out = "'";
      for (char c : v.s) {
        if (c == '\'') out += '\\';
        out += c;
      }
      return out + "'";
    }
  }
  return "";
}

namespace {

// The statement text with each @pN replaced by show(N-th value).
template <class Show>
std::string Substitute(std::string_view text, const std::vector<SqlValue>& args,
                       Show show) {
  std::string out;
  out.reserve(text.size() + 16 * args.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@' && i + 2 < text.size() + 0 && text[i + 1] == 'p' &&
        text[i + 2] >= '0' && text[i + 2] <= '9') {
      std::size_t j = i + 2;
      std::size_t n = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' &&
             n < 100000) {
        n = n * 10 + static_cast<std::size_t>(text[j] - '0');
        ++j;
      }
      if (n >= 1 && n <= args.size()) {
        out += show(args[n - 1]);
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string StatementWithValues(std::string_view text,
                                const std::vector<SqlValue>& args) {
  return Substitute(text, args, ShowValue);
}

std::string StatementForLog(std::string_view text,
                            const std::vector<SqlValue>& args) {
  return Substitute(text, args, [](const SqlValue& v) {
    if (v.kind != SqlValue::Kind::kText) return ShowValue(v);
    std::string shown = ShowValue(v);
    // Between its quotes.
    return "'" +
           log::SafeValue(std::string_view(shown).substr(1, shown.size() - 2)) +
           "'";
  });
}

}  // namespace itemgate::db
