// Request and response records of the category list route.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/fields.h"
#include "core/http/json_value.h"
#include "core/http/route_meta.h"

namespace itemgate::api::t_item_lb::v1 {

struct GetClassReq {
  static constexpr http::RouteMeta kMeta{"/articulo/getClass", "post,get",
                                         "t_item_lb", "查询类别"};
  static constexpr std::span<const http::FieldDoc> kFieldDocs{};
};

struct Category {
  std::string Categoryid;
  std::string Categoryname;

  // A record of its fields in field order, all texts.
  http::JsonValue ToJson() const;
};

struct GetClassRes {
  std::vector<Category> items;

  // A list, [] when there are no items (never null).
  http::JsonValue ToJson() const;
};

}  // namespace itemgate::api::t_item_lb::v1

namespace itemgate {
template <>
std::span<const Field<api::t_item_lb::v1::GetClassReq>>
FieldsOf<api::t_item_lb::v1::GetClassReq>();
template <>
std::span<const Field<api::t_item_lb::v1::Category>>
FieldsOf<api::t_item_lb::v1::Category>();
}  // namespace itemgate
