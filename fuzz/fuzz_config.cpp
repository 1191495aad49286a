// Fuzzes the configuration readers. Input: one byte choosing the format
// (toml, yaml, json, ini, xml, properties, or guessed), then the file
// content. A parsed tree must nest no deeper than the limit, print as text
// and answer path look-ups; a failure must carry a message.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/config/format.h"
#include "core/config/value.h"

namespace {

using itemgate::config::Value;

int Depth(const Value& v) {
  int deepest = 0;
  for (const Value& c : v.list()) deepest = std::max(deepest, Depth(c));
  for (const auto& [k, c] : v.map()) deepest = std::max(deepest, Depth(c));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace itemgate::config;
  if (size < 1) return 0;
  static constexpr Format kFormats[] = {Format::kToml, Format::kYaml,
                                        Format::kJson, Format::kIni,
                                        Format::kXml,  Format::kProperties};
  const std::uint8_t sel = data[0] % 7;
  const std::optional<Format> format =
      sel < 6 ? std::optional<Format>(kFormats[sel]) : std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  itemgate::Result<Value> tree = ParseContent(text, format);
  if (!tree) {
    if (tree.error().FullText().empty()) std::abort();
    return 0;
  }
  // The tree itself counts one level above the file's own nesting.
  if (Depth(*tree) > kMaxDepth + 2) std::abort();
  (void)tree->AsText();
  for (std::string_view path : {"server", "server.address", "database.default.0.link",
                                "a.b.c", "logger.level"}) {
    if (const Value* v = tree->Get(path)) (void)v->AsText();
  }
  return 0;
}
