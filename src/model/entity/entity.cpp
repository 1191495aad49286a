// Field tables of the table records.
#include "model/entity/entity.h"

namespace itemgate {

using namespace entity;

namespace {

// One row per column, in the table's column order. Tables are data, made at
// compile time (nothing runs before main), so they are not split however
// long they are.
constexpr Field<TItemInfo> kTItemInfoFields[] = {
    {"Sxx", "sx#", "sxx", &TItemInfo::Sxx},
    {"Tm", "tm", "tm", &TItemInfo::Tm},
    {"Dl", "dl", "dl", &TItemInfo::Dl},
    {"Z0", "z0", "z0", &TItemInfo::Z0},
    {"Zl", "zl", "zl", &TItemInfo::Zl},
    {"Xl", "xl", "xl", &TItemInfo::Xl},
    {"Na", "na", "na", &TItemInfo::Na},
    {"Gg", "gg", "gg", &TItemInfo::Gg},
    {"Cd", "cd", "cd", &TItemInfo::Cd},
    {"Dw", "dw", "dw", &TItemInfo::Dw},
    {"Hz", "hz", "hz", &TItemInfo::Hz},
    {"Jj", "jj", "jj", &TItemInfo::Jj},
    {"Dj", "dj", "dj", &TItemInfo::Dj},
    {"Lsj", "lsj", "lsj", &TItemInfo::Lsj},
    {"Bp", "bp", "bp", &TItemInfo::Bp},
    {"Xb", "xb", "xb", &TItemInfo::Xb},
    {"Xg", "xg", "xg", &TItemInfo::Xg},
    {"Zjt", "zjt", "zjt", &TItemInfo::Zjt},
    {"Xgt", "xgt", "xgt", &TItemInfo::Xgt},
    {"Hw", "hw", "hw", &TItemInfo::Hw},
    {"Thh", "thh", "thh", &TItemInfo::Thh},
    {"Up", "up", "up", &TItemInfo::Up},
    {"Sx", "sx", "sx", &TItemInfo::Sx},
    {"Xx", "xx", "xx", &TItemInfo::Xx},
    {"Tr", "tr", "tr", &TItemInfo::Tr},
    {"Ry", "ry", "ry", &TItemInfo::Ry},
    {"Pp", "pp", "pp", &TItemInfo::Pp},
    {"Bzt", "bzt", "bzt", &TItemInfo::Bzt},
    {"Gdj", "gdj", "gdj", &TItemInfo::Gdj},
    {"Bdj", "bdj", "bdj", &TItemInfo::Bdj},
    {"Htj", "htj", "htj", &TItemInfo::Htj},
    {"Hs", "hs", "hs", &TItemInfo::Hs},
    {"Ddh", "ddh", "ddh", &TItemInfo::Ddh},
    {"Yj", "yj", "yj", &TItemInfo::Yj},
    {"Bt", "bt", "bt", &TItemInfo::Bt},
    {"Bzx", "bzx", "bzx", &TItemInfo::Bzx},
    {"Szx", "szx", "szx", &TItemInfo::Szx},
    {"Sz3", "sz3", "sz3", &TItemInfo::Sz3},
    {"Sz4", "sz4", "sz4", &TItemInfo::Sz4},
    {"Mrt", "mrt", "mrt", &TItemInfo::Mrt},
    {"Mrl", "mrl", "mrl", &TItemInfo::Mrl},
    {"Mxt", "mxt", "mxt", &TItemInfo::Mxt},
    {"Jjz", "jjz", "jjz", &TItemInfo::Jjz},
    {"Qckc", "qckc", "qckc", &TItemInfo::Qckc},
    {"Rjz", "rjz", "rjz", &TItemInfo::Rjz},
    {"Htj1", "htj1", "htj1", &TItemInfo::Htj1},
    {"Htj2", "htj2", "htj2", &TItemInfo::Htj2},
    {"Htj3", "htj3", "htj3", &TItemInfo::Htj3},
    {"Bp1", "bp1", "bp1", &TItemInfo::Bp1},
    {"Bp2", "bp2", "bp2", &TItemInfo::Bp2},
    {"Bp3", "bp3", "bp3", &TItemInfo::Bp3},
    {"Jf", "jf", "jf", &TItemInfo::Jf},
    {"Bp4", "bp4", "bp4", &TItemInfo::Bp4},
    {"Bp5", "bp5", "bp5", &TItemInfo::Bp5},
    {"Bp6", "bp6", "bp6", &TItemInfo::Bp6},
    {"Zz", "zz", "zz", &TItemInfo::Zz},
    {"Cbs", "cbs", "cbs", &TItemInfo::Cbs},
    {"Ifzz", "ifzz", "ifzz", &TItemInfo::Ifzz},
    {"Btime", "btime", "btime", &TItemInfo::Btime},
    {"Etime", "etime", "etime", &TItemInfo::Etime},
    {"CzkPrice", "czk_price", "czkPrice", &TItemInfo::CzkPrice},
    {"Pyjc", "pyjc", "pyjc", &TItemInfo::Pyjc},
    {"Other1", "other1", "other1", &TItemInfo::Other1},
    {"Other2", "other2", "other2", &TItemInfo::Other2},
    {"Other3", "other3", "other3", &TItemInfo::Other3},
    {"Other4", "other4", "other4", &TItemInfo::Other4},
    {"SpFlag", "sp_flag", "spFlag", &TItemInfo::SpFlag},
    {"ItemNum", "item_num", "itemNum", &TItemInfo::ItemNum},
    {"ItemMoney", "item_money", "itemMoney", &TItemInfo::ItemMoney},
    {"CostPrice", "cost_price", "costPrice", &TItemInfo::CostPrice},
    {"GspScqy", "gsp_scqy", "gspScqy", &TItemInfo::GspScqy},
    {"GspZcsb", "gsp_zcsb", "gspZcsb", &TItemInfo::GspZcsb},
    {"GspZczh", "gsp_zczh", "gspZczh", &TItemInfo::GspZczh},
    {"GspPjwh", "gsp_pjwh", "gspPjwh", &TItemInfo::GspPjwh},
    {"GspZycf", "gsp_zycf", "gspZycf", &TItemInfo::GspZycf},
    {"GspCctj", "gsp_cctj", "gspCctj", &TItemInfo::GspCctj},
    {"GspValidDate", "gsp_valid_date", "gspValidDate",
     &TItemInfo::GspValidDate},
    {"GspYylx", "gsp_yylx", "gspYylx", &TItemInfo::GspYylx},
    {"GspItemType", "gsp_item_type", "gspItemType", &TItemInfo::GspItemType},
    {"ItemPicture", "itemPicture", "itemPicture", &TItemInfo::ItemPicture},
    {"Iitemjxtype", "iitemjxtype", "iitemjxtype", &TItemInfo::Iitemjxtype},
    {"DtMaxChanged", "dtMaxChanged", "dtMaxChanged", &TItemInfo::DtMaxChanged},
    {"Sjzk1", "sjzk1", "sjzk1", &TItemInfo::Sjzk1},
    {"Sjzk2", "sjzk2", "sjzk2", &TItemInfo::Sjzk2},
    {"Sjzk3", "sjzk3", "sjzk3", &TItemInfo::Sjzk3},
    {"Sjzkall", "sjzkall", "sjzkall", &TItemInfo::Sjzkall},
    {"SjzkJj", "sjzk_jj", "sjzkJj", &TItemInfo::SjzkJj},
    {"IsDown", "IsDown", "isDown", &TItemInfo::IsDown},
    {"Qtzkl", "qtzkl", "qtzkl", &TItemInfo::Qtzkl},
    {"DtmaxchangedPic", "dtmaxchanged_pic", "dtmaxchangedPic",
     &TItemInfo::DtmaxchangedPic},
};

constexpr Field<TItemStorage> kTItemStorageFields[] = {
    {"Sn", "sn#", "sn", &TItemStorage::Sn},
    {"Kbm", "kbm", "kbm", &TItemStorage::Kbm},
    {"Kgz", "kgz", "kgz", &TItemStorage::Kgz},
    {"Yl", "yl", "yl", &TItemStorage::Yl},
    {"Ks", "ks#", "ks", &TItemStorage::Ks},
    {"Ycl", "ycl", "ycl", &TItemStorage::Ycl},
    {"Byr", "byr", "byr", &TItemStorage::Byr},
    {"Byx", "byx", "byx", &TItemStorage::Byx},
    {"Byd", "byd", "byd", &TItemStorage::Byd},
    {"DtMaxChanged", "dtMaxChanged", "dtMaxChanged",
     &TItemStorage::DtMaxChanged},
};

constexpr Field<TItemLb> kTItemLbFields[] = {
    {"Lb", "lb", "lb", &TItemLb::Lb},
    {"C", "c", "c", &TItemLb::C},
    {"C_", "c_", "c", &TItemLb::C_},
    {"C0", "c0", "c0", &TItemLb::C0},
    {"C1", "c1", "c1", &TItemLb::C1},
    {"Lqm", "lqm", "lqm", &TItemLb::Lqm},
    {"Lsm", "lsm", "lsm", &TItemLb::Lsm},
    {"LbCode", "lb_code", "lbCode", &TItemLb::LbCode},
    {"DtMaxChanged", "dtMaxChanged", "dtMaxChanged", &TItemLb::DtMaxChanged},
};

constexpr Field<TSysSupInfo> kTSysSupInfoFields[] = {
    {"Bx", "bx#", "bx", &TSysSupInfo::Bx},
    {"Mc", "mc", "mc", &TSysSupInfo::Mc},
    {"Ltfb", "ltfb", "ltfb", &TSysSupInfo::Ltfb},
    {"Dz", "dz", "dz", &TSysSupInfo::Dz},
    {"Yb", "yb", "yb", &TSysSupInfo::Yb},
    {"Hw", "hw#", "hw", &TSysSupInfo::Hw},
    {"Fs", "fs#", "fs", &TSysSupInfo::Fs},
    {"Khzh", "khzh", "khzh", &TSysSupInfo::Khzh},
    {"Htt", "htt", "htt", &TSysSupInfo::Htt},
    {"Ys", "ys", "ys", &TSysSupInfo::Ys},
    {"Bz", "bz", "bz", &TSysSupInfo::Bz},
    {"It", "it", "it", &TSysSupInfo::It},
    {"Tn", "tn", "tn", &TSysSupInfo::Tn},
    {"Lb", "lb", "lb", &TSysSupInfo::Lb},
    {"Lxr", "lxr", "lxr", &TSysSupInfo::Lxr},
    {"Dk", "dk", "dk", &TSysSupInfo::Dk},
    {"K2", "k2", "k2", &TSysSupInfo::K2},
    {"Bxe", "bxe", "bxe", &TSysSupInfo::Bxe},
    {"Fp", "fp", "fp", &TSysSupInfo::Fp},
    {"Cz", "cz", "cz", &TSysSupInfo::Cz},
    {"Bxg", "bxg", "bxg", &TSysSupInfo::Bxg},
    {"Sdr", "sdr", "sdr", &TSysSupInfo::Sdr},
    {"Jsr", "jsr", "jsr", &TSysSupInfo::Jsr},
    {"Phj", "phj", "phj", &TSysSupInfo::Phj},
    {"Pfzk", "pfzk", "pfzk", &TSysSupInfo::Pfzk},
    {"IfStopped", "if_stopped", "ifStopped", &TSysSupInfo::IfStopped},
    {"Qcje", "qcje", "qcje", &TSysSupInfo::Qcje},
    {"QcStatus", "qc_status", "qcStatus", &TSysSupInfo::QcStatus},
    {"Other01", "other01", "other01", &TSysSupInfo::Other01},
    {"Other02", "other02", "other02", &TSysSupInfo::Other02},
    {"Other03", "other03", "other03", &TSysSupInfo::Other03},
    {"Other04", "other04", "other04", &TSysSupInfo::Other04},
    {"Jsfs", "jsfs", "jsfs", &TSysSupInfo::Jsfs},
    {"JsDay", "js_Day", "jsDay", &TSysSupInfo::JsDay},
    {"JsPc", "js_Pc", "jsPc", &TSysSupInfo::JsPc},
    {"Lockname", "lockname", "lockname", &TSysSupInfo::Lockname},
    {"ItemPicture", "itemPicture", "itemPicture", &TSysSupInfo::ItemPicture},
    {"DtMaxChanged", "dtMaxChanged", "dtMaxChanged",
     &TSysSupInfo::DtMaxChanged},
    {"IsSettax", "is_settax", "isSettax", &TSysSupInfo::IsSettax},
    {"IsTax", "is_tax", "isTax", &TSysSupInfo::IsTax},
    {"CusTax", "cus_tax", "cusTax", &TSysSupInfo::CusTax},
    {"PerTaxrate", "per_taxrate", "perTaxrate", &TSysSupInfo::PerTaxrate},
    {"PyjcSup", "pyjc_sup", "pyjcSup", &TSysSupInfo::PyjcSup},
};

}  // namespace

template <>
std::span<const Field<TItemInfo>> FieldsOf<TItemInfo>() {
  return kTItemInfoFields;
}

template <>
std::span<const Field<TItemStorage>> FieldsOf<TItemStorage>() {
  return kTItemStorageFields;
}

template <>
std::span<const Field<TItemLb>> FieldsOf<TItemLb>() {
  return kTItemLbFields;
}

template <>
std::span<const Field<TSysSupInfo>> FieldsOf<TSysSupInfo>() {
  return kTSysSupInfoFields;
}

}  // namespace itemgate
