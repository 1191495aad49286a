// RouteMeta: the route metadata every request record declares.
//
//   struct ScanReq {
//     static constexpr http::RouteMeta kMeta{"/articulo/scan", "post,get",
//                                            "t_item_info", "查询商品信息"};
//     std::string Usercode;
//   };
#pragma once

#include <string_view>

namespace itemgate::http {

struct RouteMeta {
  std::string_view path;     // e.g. "/articulo/scan"
  std::string_view methods;  // comma-separated, any case: "post,get"
  std::string_view tag;      // API group
  std::string_view summary;  // one line
};

// Documentation of one request field (only for the API description).
struct FieldDoc {
  std::string_view field;        // field name, e.g. "Usercode"
  std::string_view description;  // e.g. "商品编码，条码 tm，sxx"
};

}  // namespace itemgate::http
