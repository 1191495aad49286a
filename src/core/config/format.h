// Configuration formats: which format a file name or a content has, and the
// parser that turns a content into a Value tree.
//
//   auto format = FormatOfExtension("yaml");           // Format::kYaml
//   Result<Value> tree = ParseContent(text, format);   // nullopt: guess
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "core/config/value.h"

namespace itemgate::config {

enum class Format { kToml, kYaml, kJson, kIni, kXml, kProperties };

// Trees nest at most this deep; deeper content is refused with an error
// rather than risking the stack.
inline constexpr int kMaxDepth = 100;

// The format named by a file extension (without the dot, any case):
// toml; yaml, yml; json, js; ini; xml; properties. nullopt for others.
std::optional<Format> FormatOfExtension(std::string_view ext);

// The format a content seems to have, trying in order: valid JSON; "<...>"
// (XML); "key: value" lines (YAML); a valid TOML document; "[section]" with
// "key = value" lines (INI); "key = value" lines (properties). Fails with
// "unable auto check the data format type".
Result<Format> GuessFormat(std::string_view content);

// Parses a whole file content. A leading UTF-8 byte-order mark is skipped;
// a content of only white space is an empty map. `format` nullopt guesses
// it. On failure the error carries the parser's reason (with line and
// column where the parser gives them).
Result<Value> ParseContent(std::string_view content,
                           std::optional<Format> format);

}  // namespace itemgate::config
