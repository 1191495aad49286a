// The six format readers behind ParseContent, and the line tests used to
// guess a format. Each returns the tree or an error with the reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/value.h"

namespace itemgate::config::internal {

Result<Value> ParseToml(std::string_view text);
Result<Value> ParseYaml(std::string_view text);
Result<Value> ParseJson(std::string_view text);
Result<Value> ParseIni(std::string_view text);
Result<Value> ParseXml(std::string_view text);
Result<Value> ParseProperties(std::string_view text);

// Format guessing helpers (see GuessFormat).
bool IsValidJson(std::string_view text);
bool LooksLikeYaml(std::string_view text);
bool IsValidToml(std::string_view text);
bool LooksLikeIni(std::string_view text);
bool LooksLikeProperties(std::string_view text);

// Whether a YAML or TOML text may nest deeper than kMaxDepth (an upper
// bound found without parsing; the libraries recurse once per level).
bool YamlTooDeep(std::string_view text);
bool TomlTooDeep(std::string_view text);

// The error for content nested deeper than kMaxDepth.
Error TooDeep();

// Text helpers shared by the line-based readers.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace itemgate::config::internal
