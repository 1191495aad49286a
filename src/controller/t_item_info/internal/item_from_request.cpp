// Request texts to table records.
#include "controller/t_item_info/internal/item_from_request.h"

#include "core/convert/convert.h"

namespace itemgate::controller::t_item_info::internal {

entity::TItemInfo ItemFromRequest(const api::t_item_info::v1::TiemInfo& req) {
  entity::TItemInfo item;
  item.Tm = req.Barcode;
  item.Na = req.Productname;
  item.Pyjc = req.Productname2;
  item.Jj = convert::TextToFloat(req.Pricepurchase);
  item.Lsj = convert::TextToFloat(req.Unitprice);
  item.Bp = convert::TextToFloat(req.Unitprice2);
  item.Dl = convert::TextToInt(req.Categoryid);
  item.Hs = convert::TextToInt(req.Supplierid);
  item.Qtzkl = convert::TextToFloat(req.Discount);
  item.Tr = convert::TextToFloat(req.Tax);
  return item;
}

entity::TItemStorage StockFromRequest(const api::t_item_info::v1::TiemInfo& req,
                                      std::int64_t ks) {
  entity::TItemStorage stock;
  stock.Ks = ks;
  stock.Yl = convert::TextToFloat(req.Unitsinstock);
  return stock;
}

}  // namespace itemgate::controller::t_item_info::internal
