// Column-name records: one text per column of each catalogue table, holding
// the column's name exactly as the table spells it. One constant instance of
// each exists; the table access objects take column names from them.
#pragma once

#include <string_view>

namespace itemgate::dao::internal {

struct TItemInfoColumns {
  std::string_view Sxx;
  std::string_view Tm;
  std::string_view Dl;
  std::string_view Z0;
  std::string_view Zl;
  std::string_view Xl;
  std::string_view Na;
  std::string_view Gg;
  std::string_view Cd;
  std::string_view Dw;
  std::string_view Hz;
  std::string_view Jj;
  std::string_view Dj;
  std::string_view Lsj;
  std::string_view Bp;
  std::string_view Xb;
  std::string_view Xg;
  std::string_view Zjt;
  std::string_view Xgt;
  std::string_view Hw;
  std::string_view Thh;
  std::string_view Up;
  std::string_view Sx;
  std::string_view Xx;
  std::string_view Tr;
  std::string_view Ry;
  std::string_view Pp;
  std::string_view Bzt;
  std::string_view Gdj;
  std::string_view Bdj;
  std::string_view Htj;
  std::string_view Hs;
  std::string_view Ddh;
  std::string_view Yj;
  std::string_view Bt;
  std::string_view Bzx;
  std::string_view Szx;
  std::string_view Sz3;
  std::string_view Sz4;
  std::string_view Mrt;
  std::string_view Mrl;
  std::string_view Mxt;
  std::string_view Jjz;
  std::string_view Qckc;
  std::string_view Rjz;
  std::string_view Htj1;
  std::string_view Htj2;
  std::string_view Htj3;
  std::string_view Bp1;
  std::string_view Bp2;
  std::string_view Bp3;
  std::string_view Jf;
  std::string_view Bp4;
  std::string_view Bp5;
  std::string_view Bp6;
  std::string_view Zz;
  std::string_view Cbs;
  std::string_view Ifzz;
  std::string_view Btime;
  std::string_view Etime;
  std::string_view CzkPrice;
  std::string_view Pyjc;
  std::string_view Other1;
  std::string_view Other2;
  std::string_view Other3;
  std::string_view Other4;
  std::string_view SpFlag;
  std::string_view ItemNum;
  std::string_view ItemMoney;
  std::string_view CostPrice;
  std::string_view GspScqy;
  std::string_view GspZcsb;
  std::string_view GspZczh;
  std::string_view GspPjwh;
  std::string_view GspZycf;
  std::string_view GspCctj;
  std::string_view GspValidDate;
  std::string_view GspYylx;
  std::string_view GspItemType;
  std::string_view ItemPicture;
  std::string_view Iitemjxtype;
  std::string_view DtMaxChanged;
  std::string_view Sjzk1;
  std::string_view Sjzk2;
  std::string_view Sjzk3;
  std::string_view Sjzkall;
  std::string_view SjzkJj;
  std::string_view IsDown;
  std::string_view Qtzkl;
  std::string_view DtmaxchangedPic;
};

inline constexpr TItemInfoColumns kTItemInfoColumns{
    "sx#",
    "tm",
    "dl",
    "z0",
    "zl",
    "xl",
    "na",
    "gg",
    "cd",
    "dw",
    "hz",
    "jj",
    "dj",
    "lsj",
    "bp",
    "xb",
    "xg",
    "zjt",
    "xgt",
    "hw",
    "thh",
    "up",
    "sx",
    "xx",
    "tr",
    "ry",
    "pp",
    "bzt",
    "gdj",
    "bdj",
    "htj",
    "hs",
    "ddh",
    "yj",
    "bt",
    "bzx",
    "szx",
    "sz3",
    "sz4",
    "mrt",
    "mrl",
    "mxt",
    "jjz",
    "qckc",
    "rjz",
    "htj1",
    "htj2",
    "htj3",
    "bp1",
    "bp2",
    "bp3",
    "jf",
    "bp4",
    "bp5",
    "bp6",
    "zz",
    "cbs",
    "ifzz",
    "btime",
    "etime",
    "czk_price",
    "pyjc",
    "other1",
    "other2",
    "other3",
    "other4",
    "sp_flag",
    "item_num",
    "item_money",
    "cost_price",
    "gsp_scqy",
    "gsp_zcsb",
    "gsp_zczh",
    "gsp_pjwh",
    "gsp_zycf",
    "gsp_cctj",
    "gsp_valid_date",
    "gsp_yylx",
    "gsp_item_type",
    "itemPicture",
    "iitemjxtype",
    "dtMaxChanged",
    "sjzk1",
    "sjzk2",
    "sjzk3",
    "sjzkall",
    "sjzk_jj",
    "IsDown",
    "qtzkl",
    "dtmaxchanged_pic",
};

struct TItemStorageColumns {
  std::string_view Sn;
  std::string_view Kbm;
  std::string_view Kgz;
  std::string_view Yl;
  std::string_view Ks;
  std::string_view Ycl;
  std::string_view Byr;
  std::string_view Byx;
  std::string_view Byd;
  std::string_view DtMaxChanged;
};

inline constexpr TItemStorageColumns kTItemStorageColumns{
    "sn#", "kbm", "kgz", "yl",  "ks#",
    "ycl", "byr", "byx", "byd", "dtMaxChanged",
};

struct TItemLbColumns {
  std::string_view Lb;
  std::string_view C;
  std::string_view C_;
  std::string_view C0;
  std::string_view C1;
  std::string_view Lqm;
  std::string_view Lsm;
  std::string_view LbCode;
  std::string_view DtMaxChanged;
};

inline constexpr TItemLbColumns kTItemLbColumns{
    "lb", "c", "c_", "c0", "c1", "lqm", "lsm", "lb_code", "dtMaxChanged",
};

struct TSysSupInfoColumns {
  std::string_view Bx;
  std::string_view Mc;
  std::string_view Ltfb;
  std::string_view Dz;
  std::string_view Yb;
  std::string_view Hw;
  std::string_view Fs;
  std::string_view Khzh;
  std::string_view Htt;
  std::string_view Ys;
  std::string_view Bz;
  std::string_view It;
  std::string_view Tn;
  std::string_view Lb;
  std::string_view Lxr;
  std::string_view Dk;
  std::string_view K2;
  std::string_view Bxe;
  std::string_view Fp;
  std::string_view Cz;
  std::string_view Bxg;
  std::string_view Sdr;
  std::string_view Jsr;
  std::string_view Phj;
  std::string_view Pfzk;
  std::string_view IfStopped;
  std::string_view Qcje;
  std::string_view QcStatus;
  std::string_view Other01;
  std::string_view Other02;
  std::string_view Other03;
  std::string_view Other04;
  std::string_view Jsfs;
  std::string_view JsDay;
  std::string_view JsPc;
  std::string_view Lockname;
  std::string_view ItemPicture;
  std::string_view DtMaxChanged;
  std::string_view IsSettax;
  std::string_view IsTax;
  std::string_view CusTax;
  std::string_view PerTaxrate;
  std::string_view PyjcSup;
};

inline constexpr TSysSupInfoColumns kTSysSupInfoColumns{
    "bx#",        "mc",          "ltfb",         "dz",        "yb",
    "hw#",        "fs#",         "khzh",         "htt",       "ys",
    "bz",         "it",          "tn",           "lb",        "lxr",
    "dk",         "k2",          "bxe",          "fp",        "cz",
    "bxg",        "sdr",         "jsr",          "phj",       "pfzk",
    "if_stopped", "qcje",        "qc_status",    "other01",   "other02",
    "other03",    "other04",     "jsfs",         "js_Day",    "js_Pc",
    "lockname",   "itemPicture", "dtMaxChanged", "is_settax", "is_tax",
    "cus_tax",    "per_taxrate", "pyjc_sup",
};

}  // namespace itemgate::dao::internal
