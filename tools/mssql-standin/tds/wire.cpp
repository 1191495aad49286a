// Little/big-endian writers, the bounds-checked reader, and text conversion
// between UTF-8, UTF-16 and the code pages (one converter per thread and
// code page).
#include "tds/wire.h"

#include <iconv.h>

#include <cerrno>
#include <string>
#include <vector>

namespace standin::tds {
namespace {

// Decodes one code point from UTF-8 at s[i]; advances i. Returns U+FFFD for
// malformed sequences.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
      return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string IconvName(int code_page) {
  if (code_page == 936) return "GBK";
  if (code_page == 65001) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

// One converter per thread and direction/code page, opened on first use and
// kept for the thread's life: opening one loads the character-set module,
// which costs more than converting a typical value.
class Converters {
 public:
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() {
    for (Entry& e : entries_)
      if (e.cd != kNone) iconv_close(e.cd);
  }

  // Returns the converter reset to its initial state, or kNone when the
  // pair is not supported.
  iconv_t Get(int code_page, bool to_code_page) {
    for (Entry& e : entries_) {
      if (e.code_page == code_page && e.to_code_page == to_code_page) {
        if (e.cd != kNone) iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    std::string name = IconvName(code_page);
    iconv_t cd = to_code_page ? iconv_open(name.c_str(), "UTF-8")
                              : iconv_open("UTF-8", name.c_str());
    entries_.push_back(Entry{code_page, to_code_page, cd});
    return cd;
  }

  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

 private:
  struct Entry {
    int code_page;
    bool to_code_page;
    iconv_t cd;
  };
  std::vector<Entry> entries_;
};

bool IsAscii(const char* in, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k)
    if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
  return true;
}

// Converts between UTF-8 and `code_page`; unconvertible input is replaced by
// `fallback` (one per skipped input unit). Pure ASCII is the same in every
// supported code page and is copied as is.
std::string Convert(int code_page, bool to_code_page, const char* in,
                    std::size_t size, std::string_view fallback,
                    std::size_t skip_unit) {
  if (IsAscii(in, size)) return std::string(in, size);
  thread_local Converters converters;
  iconv_t cd = converters.Get(code_page, to_code_page);
  if (cd == Converters::kNone) return std::string(in, size);
  std::string out;
  out.resize(size * 4 + 16);
  char* inp = const_cast<char*>(in);
  std::size_t inleft = size;
  char* outp = out.data();
  std::size_t outleft = out.size();
  auto grow = [&](std::size_t to) {
    std::size_t used = static_cast<std::size_t>(outp - out.data());
    out.resize(to);
    outp = out.data() + used;
    outleft = out.size() - used;
  };
  while (inleft > 0) {
    std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      grow(out.size() * 2);
      continue;
    }
    // EILSEQ / EINVAL: skip one unit and write the fallback.
    std::size_t step = std::min(skip_unit, inleft);
    if (skip_unit > 1) {  // UTF-8: skip a whole sequence
      std::size_t i = 0;
      std::string_view rest(inp, inleft);
      NextCodePoint(rest, i);
      step = i;
    }
    inp += step;
    inleft -= step;
    if (outleft < fallback.size() + 8) grow(out.size() * 2 + 16);
    for (char ch : fallback) {
      *outp++ = ch;
      --outleft;
    }
  }
  // Code pages that combine characters (1258) hold the last one back until
  // the end of the input is signalled.
  while (iconv(cd, nullptr, nullptr, &outp, &outleft) ==
             static_cast<std::size_t>(-1) &&
         errno == E2BIG)
    grow(out.size() * 2 + 16);
  out.resize(static_cast<std::size_t>(outp - out.data()));
  return out;
}

}  // namespace

void Writer::Utf16(std::string_view utf8) { Raw(Utf8ToUtf16(utf8)); }

void Writer::BVarchar(std::string_view utf8) {
  Bytes b = Utf8ToUtf16(utf8);
  std::size_t chars = std::min<std::size_t>(b.size() / 2, 255);
  U8(static_cast<std::uint8_t>(chars));
  Raw(b.data(), chars * 2);
}

void Writer::UsVarchar(std::string_view utf8) {
  Bytes b = Utf8ToUtf16(utf8);
  std::size_t chars = std::min<std::size_t>(b.size() / 2, 65535);
  U16(static_cast<std::uint16_t>(chars));
  Raw(b.data(), chars * 2);
}

std::string Reader::Utf16(std::size_t chars) {
  Need(chars * 2);
  std::string s = Utf16ToUtf8(p_, chars * 2);
  p_ += chars * 2;
  return s;
}

Bytes Utf8ToUtf16(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, i);
    auto put = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::uint8_t* data, std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  std::size_t n = bytes / 2;
  for (std::size_t k = 0; k < n; ++k) {
    char32_t u = data[2 * k] | (data[2 * k + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < n) {
        char32_t lo = data[2 * k + 2] | (data[2 * k + 3] << 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++k;
          continue;
        }
      }
      u = 0xFFFD;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

Bytes Utf8ToCodePage(std::string_view utf8, int code_page) {
  std::string s = Convert(code_page, true, utf8.data(), utf8.size(), "?", 4);
  return Bytes(s.begin(), s.end());
}

std::string CodePageToUtf8(const std::uint8_t* data, std::size_t size,
                           int code_page) {
  return Convert(code_page, false, reinterpret_cast<const char*>(data), size,
                 "\xEF\xBF\xBD", 1);
}

}  // namespace standin::tds
