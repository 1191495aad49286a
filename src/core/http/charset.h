// Conversion of text in a named character set (such as "GBK" or
// "ISO-8859-1") to UTF-8, for request bodies that declare their encoding.
//
//   std::optional<std::string> utf8 = ConvertToUtf8(body, "GB2312");
//
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace itemgate::http {

// `text` converted from `charset` to UTF-8; nullopt when the character set
// is unknown or the text is not valid in it.
std::optional<std::string> ConvertToUtf8(std::string_view text,
                                         std::string_view charset);

}  // namespace itemgate::http
