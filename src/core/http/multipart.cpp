// Multipart parsing over an in-memory body.
#include "core/http/multipart.h"

#include <algorithm>
#include <functional>

#include "core/base/ascii.h"

namespace itemgate::http {
namespace {

// Blanks and line ends around a header line or value.
std::string_view TrimLine(std::string_view s) {
  return ascii::TrimAny(s, " \t\r\n");
}

bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) ==
         std::string_view::npos;
}

// Parameters of a header value after its first ';': name=token or
// name="quoted \"string\"". Returns false on malformed syntax.
bool ParseHeaderParams(std::string_view s,
                       std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (ascii::IsBlank(s[i]) || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    std::string name(s.substr(name_start, i - name_start));
    while (i < s.size() && ascii::IsBlank(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != '=') return false;
    ++i;
    while (i < s.size() && ascii::IsBlank(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      const std::size_t v_start = i;
      while (i < s.size() && IsTokenChar(s[i])) ++i;
      value.assign(s.substr(v_start, i - v_start));
      if (value.empty()) return false;
    }
    while (i < s.size() && ascii::IsBlank(s[i])) ++i;
    if (i < s.size() && s[i] != ';') return false;
    for (auto& c : name) c = ascii::Lower(c);
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// Skips blanks and one line break at `pos`; false when no line break follows.
bool SkipPaddingAndNewline(std::string_view body, std::size_t& pos) {
  while (pos < body.size() && ascii::IsBlank(body[pos])) ++pos;
  if (body.substr(pos, 2) == "\r\n") {
    pos += 2;
    return true;
  }
  if (pos < body.size() && body[pos] == '\n') {
    ++pos;
    return true;
  }
  return false;
}

// The delimiter lines of one body: "--" and the boundary, counted only at
// the start of a line and when followed by "--", blanks or a line break.
class Delimiters {
 public:
  Delimiters(std::string_view body, std::string_view boundary)
      : body_(body),
        delim_("--" + std::string(boundary)),
        search_(delim_.begin(), delim_.end()) {}
  // The searcher points into delim_.
  Delimiters(const Delimiters&) = delete;
  Delimiters& operator=(const Delimiters&) = delete;

  std::size_t size() const { return delim_.size(); }

  // The offset of the first delimiter at or after `from`; npos when none.
  std::size_t Find(std::size_t from) const {
    while (from <= body_.size()) {
      auto it = std::search(body_.begin() + from, body_.end(), search_);
      if (it == body_.end()) return std::string_view::npos;
      const std::size_t at = static_cast<std::size_t>(it - body_.begin());
      if (Counts(at)) return at;
      from = at + 1;
    }
    return std::string_view::npos;
  }

 private:
  bool Counts(std::size_t at) const {
    const bool line_start = at == 0 || body_[at - 1] == '\n';
    std::size_t after = at + delim_.size();
    if (body_.substr(after, 2) == "--") return line_start;
    while (after < body_.size() && ascii::IsBlank(body_[after])) ++after;
    return line_start && (after >= body_.size() || body_[after] == '\n' ||
                          body_.substr(after, 2) == "\r\n");
  }

  std::string_view body_;
  std::string delim_;
  std::boyer_moore_searcher<std::string::const_iterator> search_;
};

// One part header line: Content-Disposition gives the field name (`named`
// once it has one) and file name, Content-Type the part's type; others are
// ignored.
Error ReadPartHeader(std::string_view line, MultipartPart& part,
                     bool& form_data, bool& named) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error::New("malformed part header");
  }
  const std::string_view name = TrimLine(line.substr(0, colon));
  const std::string_view value = TrimLine(line.substr(colon + 1));
  if (ascii::EqualsNoCase(name, "Content-Type")) {
    part.content_type.assign(value);
    return {};
  }
  if (!ascii::EqualsNoCase(name, "Content-Disposition")) return {};
  const std::size_t semi = value.find(';');
  form_data = ascii::EqualsNoCase(TrimLine(value.substr(0, semi)), "form-data");
  std::vector<std::pair<std::string, std::string>> params;
  if (semi != std::string_view::npos &&
      !ParseHeaderParams(value.substr(semi + 1), params)) {
    return Error::New("malformed Content-Disposition");
  }
  for (auto& [k, v] : params) {
    if (k == "name") {
      part.name = std::move(v);
      named = true;
    } else if (k == "filename") {
      part.filename = std::move(v);
    }
  }
  return {};
}

// The headers of a part, from `pos` up to and past the empty line that ends
// them. `keep` tells whether the part is a named form-data part.
Error ReadPartHeaders(std::string_view body, std::size_t& pos,
                      MultipartPart& part, bool& keep) {
  bool form_data = false;
  bool named = false;
  for (std::size_t headers = 0;; ++headers) {
    const std::size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) {
      return Error::New("unexpected end of part headers");
    }
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (headers + 1 > kMaxPartHeaders) {
      return Error::New("too many part headers");
    }
    if (Error e = ReadPartHeader(line, part, form_data, named)) return e;
  }
  keep = form_data && named && !part.name.empty();
  return {};
}

}  // namespace

std::string MediaTypeOf(std::string_view content_type) {
  std::string_view mt =
      TrimLine(content_type.substr(0, content_type.find(';')));
  std::string out(mt);
  for (auto& c : out) c = ascii::Lower(c);
  return out;
}

std::optional<std::string> MediaTypeParam(std::string_view content_type,
                                          std::string_view param) {
  const std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseHeaderParams(content_type.substr(semi + 1), params)) {
    return std::nullopt;
  }
  for (auto& [k, v] : params) {
    if (ascii::EqualsNoCase(k, param)) return v;
  }
  return std::nullopt;
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body,
                                                  std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 200) {
    return Error::New("invalid boundary");
  }
  const Delimiters delims(body, boundary);
  std::vector<MultipartPart> parts;
  const std::size_t first = delims.Find(0);
  if (first == std::string_view::npos) {
    return Error::New("no boundary line found");
  }
  std::size_t pos = first + delims.size();
  for (std::size_t count = 1;; ++count) {
    if (body.substr(pos, 2) == "--") return parts;  // final boundary
    if (!SkipPaddingAndNewline(body, pos)) {
      return Error::New("malformed boundary line");
    }
    if (count > kMaxMultipartParts) return Error::New("too many parts");

    MultipartPart part;
    bool keep = false;
    if (Error e = ReadPartHeaders(body, pos, part, keep)) return e;

    // Part data, up to the line break before the next delimiter.
    const std::size_t next = delims.Find(pos);
    if (next == std::string_view::npos) {
      return Error::New("missing final boundary");
    }
    std::size_t end = next;
    if (end > pos && body[end - 1] == '\n') --end;
    if (end > pos && body[end - 1] == '\r') --end;
    part.data = body.substr(pos, end - pos);
    if (keep) parts.push_back(std::move(part));
    pos = next + delims.size();
  }
}

}  // namespace itemgate::http
