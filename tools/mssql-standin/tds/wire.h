// Byte-level helpers for the TDS wire: little/big-endian writers and a
// bounds-checked reader, UTF-16 and code-page text conversion.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace standin::tds {

using Bytes = std::vector<std::uint8_t>;

// A request the server cannot parse; the connection answers with an error or
// closes.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Le(v, 2); }
  void U32(std::uint32_t v) { Le(v, 4); }
  void U64(std::uint64_t v) { Le(v, 8); }
  void I32(std::int32_t v) { Le(static_cast<std::uint32_t>(v), 4); }
  void I64(std::int64_t v) { Le(static_cast<std::uint64_t>(v), 8); }
  void U16Be(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Raw(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  // UTF-16LE text without a length.
  void Utf16(std::string_view utf8);
  // 1-byte character count + UTF-16LE (B_VARCHAR).
  void BVarchar(std::string_view utf8);
  // 2-byte character count + UTF-16LE (US_VARCHAR).
  void UsVarchar(std::string_view utf8);
  // Overwrites 2 bytes at `at` (little-endian), for lengths known late.
  void PatchU16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  std::size_t size() const { return out_.size(); }
  Bytes& bytes() { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t offset_from(const std::uint8_t* base) const { return static_cast<std::size_t>(p_ - base); }
  const std::uint8_t* pos() const { return p_; }
  void Need(std::size_t n) const {
    if (left() < n) throw ProtocolError("truncated request");
  }
  std::uint8_t U8() {
    Need(1);
    return *p_++;
  }
  std::uint64_t Le(int n) {
    Need(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    return v;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }
  Bytes Take(std::size_t n) {
    Need(n);
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
  }
  void Skip(std::size_t n) {
    Need(n);
    p_ += n;
  }
  // `chars` UTF-16 code units as UTF-8.
  std::string Utf16(std::size_t chars);
  std::string BVarchar() { return Utf16(U8()); }
  std::string UsVarchar() { return Utf16(U16()); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// UTF-8 <-> UTF-16LE bytes. Invalid input becomes U+FFFD.
Bytes Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(const std::uint8_t* data, std::size_t bytes);

// UTF-8 <-> a Windows code page (1252, 936, ...). Characters the code page
// lacks become '?'.
Bytes Utf8ToCodePage(std::string_view utf8, int code_page);
std::string CodePageToUtf8(const std::uint8_t* data, std::size_t size, int code_page);

}  // namespace standin::tds
