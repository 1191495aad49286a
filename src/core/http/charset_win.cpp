// Platform: Windows. Character set conversion through the code pages of
// MultiByteToWideChar.
#include <windows.h>

#include <string>

#include "core/base/ascii.h"
#include "core/http/charset.h"

namespace itemgate::http {
namespace {

struct CodePage {
  const char* name;
  UINT page;
};

constexpr CodePage kPages[] = {
    {"gbk", 936},           {"gb2312", 936},        {"cp936", 936},
    {"gb18030", 54936},     {"big5", 950},          {"shift_jis", 932},
    {"sjis", 932},          {"euc-jp", 20932},      {"euc-kr", 51949},
    {"iso-8859-1", 28591},  {"latin1", 28591},      {"iso-8859-2", 28592},
    {"iso-8859-5", 28595},  {"iso-8859-15", 28605}, {"koi8-r", 20866},
    {"us-ascii", 20127},    {"ascii", 20127},       {"windows-1250", 1250},
    {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},
    {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256},
    {"windows-1257", 1257}, {"windows-1258", 1258},
};

}  // namespace

std::optional<std::string> ConvertToUtf8(std::string_view text,
                                         std::string_view charset) {
  const std::string name = ascii::Lowered(charset);
  UINT page = 0;
  for (const auto& p : kPages) {
    if (name == p.name) page = p.page;
  }
  if (page == 0) return std::nullopt;
  if (text.empty()) return std::string();
  if (text.size() > 0x7fffffff) return std::nullopt;
  const int n = static_cast<int>(text.size());
  const int wide_len = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS,
                                           text.data(), n, nullptr, 0);
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), n, wide.data(),
                      wide_len);
  const int out_len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len,
                                          nullptr, 0, nullptr, nullptr);
  if (out_len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, out.data(), out_len,
                      nullptr, nullptr);
  return out;
}

}  // namespace itemgate::http
