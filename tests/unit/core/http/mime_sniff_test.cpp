#include "core/http/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace itemgate::http {
namespace {

using namespace std::string_literals;

TEST(MimeSniff, DetectsByContent) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view want;
  };
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"greeting", "Hello World!\n", text},
      {"not found", "Not Found", text},
      {"empty", "", text},
      {"exception text", "exception recovered: implement not found", text},
      {"json", R"({"code":200})", text},
      {"html after blanks", " \n\t<!DOCTYPE html><html>",
       "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl>", "text/html; charset=utf-8"},
      {"bold tag", "<b>x", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs terminator", "<br/>", text},
      {"tag alone at end", "<p", text},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", text},
      {"png", "\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"gif", "GIF89a....", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3...."s, "video/webm"},
      {"zip", "PK\x03\x04....", "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"woff2", "wOF2....", "font/woff2"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"binary byte",
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {"escape byte", "abc\x1B[0m", text},
      {"binary beyond 512 bytes", std::string(512, 'a') + "\x00"s, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffContentType(c.body), c.want) << c.name;
  }
}

}  // namespace
}  // namespace itemgate::http
