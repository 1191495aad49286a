// The table records that an add or update request describes.
#pragma once

#include "api/t_item_info/v1/t_item_info.h"
#include "model/entity/entity.h"

namespace itemgate::controller::t_item_info::internal {

// A fresh item record with the request's barcode, names, prices, category,
// supplier, discount and tax; Sxx stays 0. Numbers that don't read are 0.
entity::TItemInfo ItemFromRequest(const api::t_item_info::v1::TiemInfo& req);

// A fresh stock record for item `ks` with the request's quantity in stock.
entity::TItemStorage StockFromRequest(const api::t_item_info::v1::TiemInfo& req,
                                      std::int64_t ks);

}  // namespace itemgate::controller::t_item_info::internal
