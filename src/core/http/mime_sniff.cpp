// Content sniffing by the WHATWG MIME-sniffing rules: HTML and XML
// signatures (after leading white space), then exact and masked byte
// signatures of documents, images, media, fonts and archives, then plain
// text when no binary byte occurs, else octet-stream.
#include "core/http/mime_sniff.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace itemgate::http {
namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) ||
         (c >= 0x1C && c <= 0x1F);
}

std::size_t SkipWhite(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWhite(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// An HTML tag name (upper-case pattern, compared ignoring ASCII case)
// followed by a blank or '>'.
bool HtmlSig(std::string_view d, std::string_view pat) {
  d.remove_prefix(SkipWhite(d));
  if (d.size() < pat.size() + 1) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (pat[i] >= 'A' && pat[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(pat[i])) return false;
  }
  const char term = d[pat.size()];
  return term == ' ' || term == '>';
}

bool MaskedSig(std::string_view d, std::string_view mask, std::string_view pat,
               bool skip_white) {
  if (skip_white) d.remove_prefix(SkipWhite(d));
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((d[i] & mask[i]) != pat[i]) return false;
  }
  return true;
}

bool Mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  const auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  const std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 > d.size()) break;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

// A byte signature at the start of the body: `pat`, compared under `mask`
// (byte by byte, pattern byte == body byte & mask byte), or exactly when
// `mask` is empty.
struct Signature {
  std::string_view pat;
  std::string_view mask;
  std::string_view type;
};

bool Matches(std::string_view d, const Signature& s) {
  return s.mask.empty() ? d.starts_with(s.pat)
                        : MaskedSig(d, s.mask, s.pat, false);
}

// The type of the first signature of `table` that `d` matches; empty when
// none does.
std::string_view FirstMatch(std::string_view d,
                            std::span<const Signature> table) {
  for (const Signature& s : table) {
    if (Matches(d, s)) return s.type;
  }
  return {};
}

constexpr std::string_view kOctets = "application/octet-stream";

// Documents, byte order marks, images and audio or video, in the order they
// are tried.
constexpr Signature kLeading[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
     "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
     "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Fonts and archives: tried after MP4, WebM and Embedded OpenType.
constexpr Signature kTrailing[] = {
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

// HTML and XML: their signatures may follow white space.
std::string_view MarkupType(std::string_view d) {
  for (std::string_view tag : kHtmlTags) {
    if (HtmlSig(d, tag)) return "text/html; charset=utf-8";
  }
  if (MaskedSig(d, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) {
    return "text/xml; charset=utf-8";
  }
  return {};
}

// Plain text unless a byte that never occurs in text does.
std::string_view TextOrOctets(std::string_view d) {
  for (std::size_t i = SkipWhite(d); i < d.size(); ++i) {
    if (IsBinary(static_cast<unsigned char>(d[i]))) return kOctets;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view d = body.substr(0, kSniffLen);
  if (std::string_view t = MarkupType(d); !t.empty()) return t;
  if (std::string_view t = FirstMatch(d, kLeading); !t.empty()) return t;
  if (Mp4Sig(d)) return "video/mp4";
  if (d.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // Embedded OpenType: "LP" at offset 34.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") {
    return "application/vnd.ms-fontobject";
  }
  if (std::string_view t = FirstMatch(d, kTrailing); !t.empty()) return t;
  return TextOrOctets(d);
}

}  // namespace itemgate::http
