// Test doubles for the three service slots; each registers itself for the
// life of the test and empties its slot afterwards.
#pragma once

#include <string>
#include <vector>

#include "service/t_item_info.h"
#include "service/t_item_lb.h"
#include "service/t_sys_sup_info.h"

namespace itemgate::testing_fakes {

inline entity::TItemLb Category(std::int64_t lb, std::string name) {
  entity::TItemLb row;
  row.Lb = lb;
  row.Lqm = std::move(name);
  return row;
}

inline entity::TSysSupInfo Supplier(std::int64_t bx, std::string name) {
  entity::TSysSupInfo row;
  row.Bx = bx;
  row.Mc = std::move(name);
  return row;
}

struct FakeItemInfo : service::ITItemInfo {
  FakeItemInfo() { service::RegisterTItemInfo(this); }
  ~FakeItemInfo() override { service::RegisterTItemInfo(nullptr); }

  Error AE(Ctx&, entity::TItemInfo& item,
           entity::TItemStorage& stock) override {
    ++ae_calls;
    ae_item = item;
    ae_stock = stock;
    return ae_error;
  }
  Result<service::ScanResult> Scan(Ctx&, std::string_view code) override {
    scanned.emplace_back(code);
    return scan_result;
  }

  Result<service::ScanResult> scan_result = service::ScanResult{};
  Error ae_error;
  std::vector<std::string> scanned;
  int ae_calls = 0;
  entity::TItemInfo ae_item;
  entity::TItemStorage ae_stock;
};

struct FakeItemLb : service::ITItemLb {
  FakeItemLb() { service::RegisterTItemLb(this); }
  ~FakeItemLb() override { service::RegisterTItemLb(nullptr); }
  Result<std::vector<entity::TItemLb>> GetAll(Ctx&) override { return rows; }
  Result<std::vector<entity::TItemLb>> rows = std::vector<entity::TItemLb>{};
};

struct FakeSysSupInfo : service::ITSysSupInfo {
  FakeSysSupInfo() { service::RegisterTSysSupInfo(this); }
  ~FakeSysSupInfo() override { service::RegisterTSysSupInfo(nullptr); }
  Result<std::vector<entity::TSysSupInfo>> GetAll(Ctx&) override {
    return rows;
  }
  Result<std::vector<entity::TSysSupInfo>> rows =
      std::vector<entity::TSysSupInfo>{};
};

}  // namespace itemgate::testing_fakes
