// Field table of the greeting request (it has no fields).
#include "api/hello/v1/hello.h"

namespace itemgate {

template <>
std::span<const Field<api::hello::v1::HelloReq>>
FieldsOf<api::hello::v1::HelloReq>() {
  return {};
}

}  // namespace itemgate
