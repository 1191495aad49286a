// Format selection, guessing and dispatch to the readers.
#include "core/config/format.h"

#include <string>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config {
namespace internal {

Error TooDeep() {
  return Error::New(
      fmt::format("values nested deeper than {} levels", kMaxDepth));
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace internal

std::optional<Format> FormatOfExtension(std::string_view ext) {
  const std::string e = ascii::Lowered(ext);
  if (e == "toml") return Format::kToml;
  if (e == "yaml" || e == "yml") return Format::kYaml;
  if (e == "json" || e == "js") return Format::kJson;
  if (e == "ini") return Format::kIni;
  if (e == "xml") return Format::kXml;
  if (e == "properties") return Format::kProperties;
  return std::nullopt;
}

Result<Format> GuessFormat(std::string_view content) {
  using namespace internal;
  const std::string_view trimmed = ascii::TrimSpace(content);
  if (IsValidJson(trimmed)) return Format::kJson;
  if (!trimmed.empty() && trimmed.front() == '<' && trimmed.back() == '>') {
    return Format::kXml;
  }
  if (LooksLikeYaml(content)) return Format::kYaml;
  if (IsValidToml(content)) return Format::kToml;
  if (LooksLikeIni(content)) return Format::kIni;
  if (LooksLikeProperties(content)) return Format::kProperties;
  return Error::New("unable auto check the data format type");
}

Result<Value> ParseContent(std::string_view content,
                           std::optional<Format> format) {
  using namespace internal;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (content.substr(0, kBom.size()) == kBom) content.remove_prefix(kBom.size());
  if (ascii::TrimSpace(content).empty()) return Value::MakeMap();
  if (!format) {
    Result<Format> guessed = GuessFormat(content);
    if (!guessed) return guessed.error();
    format = *guessed;
  }
  switch (*format) {
    case Format::kToml: return ParseToml(content);
    case Format::kYaml: return ParseYaml(content);
    case Format::kJson: return ParseJson(content);
    case Format::kIni: return ParseIni(content);
    case Format::kXml: return ParseXml(content);
    case Format::kProperties: return ParseProperties(content);
  }
  return Error::New("unknown configuration format");
}

}  // namespace itemgate::config
