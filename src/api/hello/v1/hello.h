// Request and response records of the greeting route.
#pragma once

#include <span>
#include <string_view>

#include "core/base/fields.h"
#include "core/http/json_value.h"
#include "core/http/route_meta.h"

namespace itemgate::api::hello::v1 {

struct HelloReq {
  static constexpr http::RouteMeta kMeta{"/hello", "get", "Hello",
                                         "You first hello api"};
  static constexpr std::span<const http::FieldDoc> kFieldDocs{};
};

// Never serialised: the greeting writes its answer itself. The hint and the
// example only describe the route in the API document.
struct HelloRes {
  static constexpr std::string_view kMediaType = "text/html";
  static constexpr std::string_view kExample = "string";

  // Null.
  http::JsonValue ToJson() const { return {}; }
};

}  // namespace itemgate::api::hello::v1

namespace itemgate {
template <>
std::span<const Field<api::hello::v1::HelloReq>>
FieldsOf<api::hello::v1::HelloReq>();
}  // namespace itemgate
