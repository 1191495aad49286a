// Field tables of the supplier records and their JSON form.
#include "api/t_sys_sup_info/v1/t_sys_sup_info.h"

namespace itemgate {

using api::t_sys_sup_info::v1::GetSupplierReq;
using api::t_sys_sup_info::v1::Supplier;

template <>
std::span<const Field<GetSupplierReq>> FieldsOf<GetSupplierReq>() {
  return {};
}

template <>
std::span<const Field<Supplier>> FieldsOf<Supplier>() {
  static const Field<Supplier> kFields[] = {
      {"Supplierid", "", "supplierid", &Supplier::Supplierid},
      {"Companyname", "", "companyname", &Supplier::Companyname},
  };
  return kFields;
}

namespace api::t_sys_sup_info::v1 {

http::JsonValue Supplier::ToJson() const {
  http::JsonValue out = http::JsonValue::Record();
  for (const auto& f : FieldsOf<Supplier>()) {
    out.Add(std::string(f.json), http::JsonValue::Str(f.Text(*this)));
  }
  return out;
}

http::JsonValue GetSupplierRes::ToJson() const {
  http::JsonValue out = http::JsonValue::List();
  for (const auto& s : items) out.Push(s.ToJson());
  return out;
}

}  // namespace api::t_sys_sup_info::v1

}  // namespace itemgate
