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

// How a route takes a body that is a JSON or XML document (by its
// Content-Type, or by its first and last characters).
enum class BodyRule {
  kLenient,  // a document that cannot be read gives no parameters
  kStrict,   // it fails the request instead, as a form that cannot be
             // decoded does: routes that write must not run on a body
             // that was only partly understood
};

// Which workers run a route whose handler may block.
enum class Work {
  kRead,   // the shared worker pool
  kWrite,  // a small pool of its own: writes take their turn one at a time,
           // and writers waiting for it must never hold every worker, so
           // that lookups keep being served behind them
};

struct RouteMeta {
  std::string_view path;     // e.g. "/articulo/scan"
  std::string_view methods;  // comma-separated, any case: "post,get"
  std::string_view tag;      // API group
  std::string_view summary;  // one line
  BodyRule body = BodyRule::kLenient;
  Work work = Work::kRead;
};

// Documentation of one request field (only for the API description).
struct FieldDoc {
  std::string_view field;        // field name, e.g. "Usercode"
  std::string_view description;  // e.g. "商品编码，条码 tm，sxx"
};

}  // namespace itemgate::http
