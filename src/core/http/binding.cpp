#include "core/http/binding.h"

namespace itemgate::http {

Result<Params> CollectParams(const RequestView&, const BindOptions&) {
  return Params{};
}

Error BodyReadError(std::string reason) {
  return Error::WithCode(codes::kInternalError,
                         "Read from request Body failed: " + reason);
}

std::string ParamToText(const ParamValue&) { return {}; }

namespace internal {
void MatchFields(const Params&, std::span<const FieldNames>,
                 std::span<const ParamValue*>) {}
}  // namespace internal

}  // namespace itemgate::http
