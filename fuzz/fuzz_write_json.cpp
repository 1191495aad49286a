// Fuzzes the JSON writer. The input is read as JSON (numbers as text) into a
// JsonValue, or taken whole as one string. The written text must be valid
// JSON in valid UTF-8; written again after reading it back, it must not
// change; and a valid UTF-8 string must read back as itself.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/json_writer.h"

namespace {

using itemgate::http::JsonValue;

constexpr unsigned kRead =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

bool FromDoc(const rapidjson::Value& v, JsonValue& out, int depth) {
  if (depth > 64) return false;
  switch (v.GetType()) {
    case rapidjson::kNullType:
      out = JsonValue();
      return true;
    case rapidjson::kFalseType:
      out = JsonValue::Bool(false);
      return true;
    case rapidjson::kTrueType:
      out = JsonValue::Bool(true);
      return true;
    case rapidjson::kStringType:
      out = JsonValue::Str(std::string(v.GetString(), v.GetStringLength()));
      return true;
    case rapidjson::kNumberType:
      out = JsonValue::NumberText(
          std::string(v.GetString(), v.GetStringLength()));
      return true;
    case rapidjson::kArrayType:
      out = JsonValue::List();
      for (const auto& item : v.GetArray()) {
        JsonValue e;
        if (!FromDoc(item, e, depth + 1)) return false;
        out.Push(std::move(e));
      }
      return true;
    case rapidjson::kObjectType:
      out = JsonValue::Map();
      for (const auto& m : v.GetObject()) {
        JsonValue e;
        if (!FromDoc(m.value, e, depth + 1)) return false;
        out.Add(std::string(m.name.GetString(), m.name.GetStringLength()),
                std::move(e));
      }
      return true;
  }
  return false;
}

// Valid JSON in valid UTF-8, or abort.
void MustParse(const std::string& text, rapidjson::Document& doc) {
  doc.Parse<kRead | rapidjson::kParseValidateEncodingFlag>(text.data(),
                                                           text.size());
  if (doc.HasParseError()) std::abort();
}

// Reference check: well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), decoding each sequence to its code point.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80         ? 1
              : (c >> 5) == 6  ? 2
              : (c >> 4) == 14 ? 3
              : (c >> 3) == 30 ? 4
                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The JSON text of a value that holds no NaN or infinity: always written.
std::string Written(const JsonValue& v) {
  itemgate::Result<std::string> text = itemgate::http::WriteJson(v);
  if (!text) std::abort();
  return std::move(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // As one string.
  const std::string written = Written(JsonValue::Str(input));
  rapidjson::Document doc;
  MustParse(written, doc);
  if (!doc.IsString()) std::abort();
  if (ValidUtf8(input) &&
      std::string_view(doc.GetString(), doc.GetStringLength()) != input) {
    std::abort();
  }
  if (written.find_first_of("<>&") != std::string::npos) std::abort();

  // As a JSON document (valid UTF-8 only: invalid bytes are written as
  // \ufffd escapes, which read back as a real U+FFFD, written unescaped).
  rapidjson::Document in;
  in.Parse<kRead | rapidjson::kParseValidateEncodingFlag>(input.data(),
                                                          input.size());
  JsonValue value;
  if (in.HasParseError() || !FromDoc(in, value, 0)) return 0;
  const std::string first = Written(value);
  rapidjson::Document again;
  MustParse(first, again);
  JsonValue reread;
  if (!FromDoc(again, reread, 0)) std::abort();
  if (Written(reread) != first) std::abort();
  return 0;
}
