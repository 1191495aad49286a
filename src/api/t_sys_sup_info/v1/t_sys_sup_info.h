// Request and response records of the supplier list route.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/fields.h"
#include "core/http/json_value.h"
#include "core/http/route_meta.h"

namespace itemgate::api::t_sys_sup_info::v1 {

struct GetSupplierReq {
  static constexpr http::RouteMeta kMeta{"/articulo/supplier", "post,get",
                                         "t_sys_sup_info", "查询供应商"};
  static constexpr std::span<const http::FieldDoc> kFieldDocs{};
};

struct Supplier {
  std::string Supplierid;
  std::string Companyname;

  // A record of its fields in field order, all texts.
  http::JsonValue ToJson() const;
};

struct GetSupplierRes {
  std::vector<Supplier> items;

  // A list, [] when there are no items (never null).
  http::JsonValue ToJson() const;
};

}  // namespace itemgate::api::t_sys_sup_info::v1

namespace itemgate {
template <>
std::span<const Field<api::t_sys_sup_info::v1::GetSupplierReq>>
FieldsOf<api::t_sys_sup_info::v1::GetSupplierReq>();
template <>
std::span<const Field<api::t_sys_sup_info::v1::Supplier>>
FieldsOf<api::t_sys_sup_info::v1::Supplier>();
}  // namespace itemgate
