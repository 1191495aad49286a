// Text functions: LEN, DATALENGTH, CHARINDEX, LEFT/RIGHT, CONCAT, SPACE,
// REPLICATE, REVERSE, STR, and the case-insensitive collation of the _CI_
// collations (Unicode simple case folding, trailing blanks ignored).
#include <algorithm>
#include <cstdio>

#include "engine/functions/internal.h"
#include "engine/values.h"

namespace standin::functions {

namespace internal {

namespace {

std::uint32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) {
  unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra = (c >= 0xF0) ? 3 : (c >= 0xE0) ? 2 : (c >= 0xC0) ? 1 : 0;
  std::uint32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && p < end && (*p & 0xC0) == 0x80; ++k)
    cp = (cp << 6) | (*p++ & 0x3F);
  return cp;
}

std::uint32_t Fold(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE && cp != 0xD7) return cp + 32;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177))
    return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E))
    return (cp & 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;
  return cp;
}

int TrimmedLength(const void* data, int n) {
  const char* s = static_cast<const char*>(data);
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string s = Text(argv[0]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(CharCount(s)));
}

void DataLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int t = sqlite3_value_type(argv[0]);
  if (t == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (t == SQLITE_INTEGER) return sqlite3_result_int(ctx, 4);
  if (t == SQLITE_FLOAT) return sqlite3_result_int(ctx, 8);
  if (t == SQLITE_BLOB)
    return sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
  sqlite3_result_int(ctx, sqlite3_value_bytes16(argv[0]));
}

void CharIndex(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL ||
      sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string needle = Text(argv[0]), hay = Text(argv[1]);
  std::size_t start =
      argc > 2 && sqlite3_value_int64(argv[2]) > 1
          ? static_cast<std::size_t>(sqlite3_value_int64(argv[2]) - 1)
          : 0;
  std::size_t chars = CharCount(hay), nlen = CharCount(needle);
  if (nlen == 0) return sqlite3_result_int(ctx, 0);
  for (std::size_t i = start; i + nlen <= chars; ++i) {
    std::size_t b = ByteOffset(hay, i), e = ByteOffset(hay, i + nlen);
    std::string part = hay.substr(b, e - b);
    if (CompareNoCase(part, needle) == 0 && part.size() >= needle.size() - 0) {
      sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(i + 1));
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

void LeftRight(sqlite3_context* ctx, int, sqlite3_value** argv, bool left) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL ||
      sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string s = Text(argv[0]);
  sqlite3_int64 n = sqlite3_value_int64(argv[1]);
  if (n < 0) {
    ResultError(
        ctx, values::Error(
                 536, std::string("Invalid length parameter passed to the ") +
                          (left ? "left" : "right") + " function."));
    return;
  }
  std::size_t chars = CharCount(s);
  std::size_t take = std::min<std::size_t>(chars, static_cast<std::size_t>(n));
  if (left)
    ResultText(ctx, s.substr(0, ByteOffset(s, take)));
  else
    ResultText(ctx, s.substr(ByteOffset(s, chars - take)));
}

void Concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string r;
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) r += Text(argv[i]);
  ResultText(ctx, r);
}

void LeftFn(sqlite3_context* c, int n, sqlite3_value** v) {
  LeftRight(c, n, v, true);
}
void RightFn(sqlite3_context* c, int n, sqlite3_value** v) {
  LeftRight(c, n, v, false);
}

void Space(sqlite3_context* c, int, sqlite3_value** v) {
  sqlite3_int64 n = sqlite3_value_int64(v[0]);
  if (n < 0) return sqlite3_result_null(c);
  ResultText(
      c, std::string(static_cast<std::size_t>(std::min<sqlite3_int64>(n, 8000)),
                     ' '));
}

void Replicate(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = Text(v[0]), r;
  sqlite3_int64 n = sqlite3_value_int64(v[1]);
  if (n < 0) return sqlite3_result_null(c);
  for (sqlite3_int64 i = 0; i < n && r.size() < 1000000; ++i) r += s;
  ResultText(c, r);
}

void Reverse(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  std::string s = Text(v[0]), r;
  std::size_t n = CharCount(s);
  for (std::size_t i = n; i > 0; --i) {
    std::size_t b = ByteOffset(s, i - 1), e = ByteOffset(s, i);
    r += s.substr(b, e - b);
  }
  ResultText(c, r);
}

void Str(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%10.0f", sqlite3_value_double(v[0]));
  ResultText(c, buf);
}

}  // namespace

int CollateNoCase(void*, int n1, const void* d1, int n2, const void* d2) {
  n1 = TrimmedLength(d1, n1);
  n2 = TrimmedLength(d2, n2);
  const unsigned char* a = static_cast<const unsigned char*>(d1);
  const unsigned char* b = static_cast<const unsigned char*>(d2);
  const unsigned char* ae = a + n1;
  const unsigned char* be = b + n2;
  while (a < ae && b < be) {
    std::uint32_t x = Fold(NextCodePoint(a, ae));
    std::uint32_t y = Fold(NextCodePoint(b, be));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a < ae) return 1;
  if (b < be) return -1;
  return 0;
}

void RegisterText(sqlite3* db, const Host* host) {
  static const Definition kFunctions[] = {
      {"tsql_len", 1, true, Len},
      {"tsql_datalength", 1, true, DataLength},
      {"tsql_charindex", 2, true, CharIndex},
      {"tsql_charindex", 3, true, CharIndex},
      {"tsql_left", 2, true, LeftFn},
      {"tsql_right", 2, true, RightFn},
      {"tsql_concat", -1, true, Concat},
      {"tsql_space", 1, true, Space},
      {"tsql_replicate", 2, true, Replicate},
      {"tsql_reverse", 1, true, Reverse},
      {"tsql_str", 1, true, Str},
  };
  Define(db, host, kFunctions);
}

}  // namespace internal

int CompareNoCase(const std::string& a, const std::string& b) {
  return internal::CollateNoCase(nullptr, static_cast<int>(a.size()), a.data(),
                                 static_cast<int>(b.size()), b.data());
}

}  // namespace standin::functions
