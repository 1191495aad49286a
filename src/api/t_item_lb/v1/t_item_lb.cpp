// Field tables of the category records and their JSON form.
#include "api/t_item_lb/v1/t_item_lb.h"

namespace itemgate {

using api::t_item_lb::v1::Category;
using api::t_item_lb::v1::GetClassReq;

template <>
std::span<const Field<GetClassReq>> FieldsOf<GetClassReq>() {
  return {};
}

template <>
std::span<const Field<Category>> FieldsOf<Category>() {
  static const Field<Category> kFields[] = {
      {"Categoryid", "", "categoryid", &Category::Categoryid},
      {"Categoryname", "", "categoryname", &Category::Categoryname},
  };
  return kFields;
}

namespace api::t_item_lb::v1 {

http::JsonValue Category::ToJson() const {
  http::JsonValue out = http::JsonValue::Record();
  for (const auto& f : FieldsOf<Category>()) {
    out.Add(std::string(f.json), http::JsonValue::Str(f.Text(*this)));
  }
  return out;
}

http::JsonValue GetClassRes::ToJson() const {
  http::JsonValue out = http::JsonValue::List();
  for (const auto& c : items) out.Push(c.ToJson());
  return out;
}

}  // namespace api::t_item_lb::v1

}  // namespace itemgate
