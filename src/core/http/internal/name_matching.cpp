// Matching of request parameters to the fields of a record (MatchFields):
// exact names first, then names compared loosely.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ascii.h"
#include "core/http/binding.h"

namespace itemgate::http {

namespace internal {

namespace {
// The name with every ASCII character other than a letter or digit removed
// and ASCII letters lower-cased; other bytes stay.
std::string Loose(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(ascii::Lower(c));
    }
  }
  return out;
}
}  // namespace

void MatchFields(const Params& params, std::span<const FieldNames> fields,
                 std::span<const ParamValue*> out) {
  std::vector<const std::string*> taken;
  bool all_exact = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = params.find(fields[i].json);
    if (it == params.end()) it = params.find(fields[i].name);
    if (it != params.end()) {
      out[i] = &it->second;
      taken.push_back(&it->first);
    } else {
      out[i] = nullptr;
      all_exact = false;
    }
  }
  if (all_exact) return;
  std::vector<std::pair<std::string, const ParamValue*>> loose;
  for (const auto& [name, value] : params) {
    if (std::find(taken.begin(), taken.end(), &name) != taken.end()) continue;
    loose.emplace_back(Loose(name), &value);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (out[i] != nullptr) continue;
    const std::string want = ascii::Lowered(fields[i].name);
    for (const auto& [name, value] : loose) {
      if (name == want) {
        out[i] = value;
        break;
      }
    }
  }
}

}  // namespace internal

}  // namespace itemgate::http
