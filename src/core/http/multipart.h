// A bounded parser of multipart/form-data bodies. The body is already in
// memory within the server's size limit; parts are views into it, so the
// parser itself allocates only the small part list. (No library at hand
// parses multipart from memory, hence our own.)
//
//   Result<std::vector<MultipartPart>> parts = ParseMultipart(body, boundary);
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace itemgate::http {

struct MultipartPart {
  std::string name;                     // form field name
  std::optional<std::string> filename;  // set for file parts
  std::string content_type;             // the part's Content-Type, if any
  std::string_view data;                // view into the body
};

// Most parts one form may have, and most header lines one part may have.
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxPartHeaders = 100;

// The form-data parts of `body` (parts without a field name are skipped).
// Fails (plain error, no code) on a missing boundary line, a missing final
// boundary, malformed part headers or too many parts.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body,
                                                  std::string_view boundary);

// The media type of a Content-Type value, lower-cased and trimmed, and the
// value of one of its parameters (nullopt when absent or malformed).
std::string MediaTypeOf(std::string_view content_type);
std::optional<std::string> MediaTypeParam(std::string_view content_type,
                                          std::string_view param);

}  // namespace itemgate::http
