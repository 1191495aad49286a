// The table records: one plain value per row of the four catalogue tables,
// one field per known column, in the tables' column order. A fresh record has
// every number 0, every text empty and every date-time absent.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/datetime.h"
#include "core/base/fields.h"

namespace itemgate::entity {

// A row of `t_item_info` (90 columns).
struct TItemInfo {
  std::int64_t Sxx = 0;           // sx#
  std::string Tm;                 // tm
  std::int64_t Dl = 0;            // dl
  std::int64_t Z0 = 0;            // z0
  std::int64_t Zl = 0;            // zl
  std::int64_t Xl = 0;            // xl
  std::string Na;                 // na
  std::string Gg;                 // gg
  std::string Cd;                 // cd
  std::string Dw;                 // dw
  double Hz = 0;                  // hz
  double Jj = 0;                  // jj
  double Dj = 0;                  // dj
  double Lsj = 0;                 // lsj
  double Bp = 0;                  // bp
  std::int64_t Xb = 0;            // xb
  std::int64_t Xg = 0;            // xg
  OptDateTime Zjt;                // zjt
  OptDateTime Xgt;                // xgt
  std::string Hw;                 // hw
  std::int64_t Thh = 0;           // thh
  std::int64_t Up = 0;            // up
  std::int64_t Sx = 0;            // sx
  std::int64_t Xx = 0;            // xx
  double Tr = 0;                  // tr
  std::int64_t Ry = 0;            // ry
  std::string Pp;                 // pp
  std::int64_t Bzt = 0;           // bzt
  std::int64_t Gdj = 0;           // gdj
  std::int64_t Bdj = 0;           // bdj
  double Htj = 0;                 // htj
  std::int64_t Hs = 0;            // hs
  std::int64_t Ddh = 0;           // ddh
  double Yj = 0;                  // yj
  std::int64_t Bt = 0;            // bt
  double Bzx = 0;                 // bzx
  double Szx = 0;                 // szx
  double Sz3 = 0;                 // sz3
  double Sz4 = 0;                 // sz4
  OptDateTime Mrt;                // mrt
  double Mrl = 0;                 // mrl
  OptDateTime Mxt;                // mxt
  double Jjz = 0;                 // jjz
  double Qckc = 0;                // qckc
  std::int64_t Rjz = 0;           // rjz
  double Htj1 = 0;                // htj1
  double Htj2 = 0;                // htj2
  double Htj3 = 0;                // htj3
  double Bp1 = 0;                 // bp1
  double Bp2 = 0;                 // bp2
  double Bp3 = 0;                 // bp3
  std::int64_t Jf = 0;            // jf
  double Bp4 = 0;                 // bp4
  double Bp5 = 0;                 // bp5
  double Bp6 = 0;                 // bp6
  std::string Zz;                 // zz
  std::string Cbs;                // cbs
  std::int64_t Ifzz = 0;          // ifzz
  OptDateTime Btime;              // btime
  OptDateTime Etime;              // etime
  double CzkPrice = 0;            // czk_price
  std::string Pyjc;               // pyjc
  std::string Other1;             // other1
  std::string Other2;             // other2
  std::string Other3;             // other3
  std::string Other4;             // other4
  std::int64_t SpFlag = 0;        // sp_flag
  double ItemNum = 0;             // item_num
  double ItemMoney = 0;           // item_money
  double CostPrice = 0;           // cost_price
  std::string GspScqy;            // gsp_scqy
  std::string GspZcsb;            // gsp_zcsb
  std::string GspZczh;            // gsp_zczh
  std::string GspPjwh;            // gsp_pjwh
  std::string GspZycf;            // gsp_zycf
  std::string GspCctj;            // gsp_cctj
  std::int64_t GspValidDate = 0;  // gsp_valid_date
  std::string GspYylx;            // gsp_yylx
  std::string GspItemType;        // gsp_item_type
  std::string ItemPicture;        // itemPicture
  std::int64_t Iitemjxtype = 0;   // iitemjxtype
  OptDateTime DtMaxChanged;       // dtMaxChanged
  double Sjzk1 = 0;               // sjzk1
  double Sjzk2 = 0;               // sjzk2
  double Sjzk3 = 0;               // sjzk3
  double Sjzkall = 0;             // sjzkall
  double SjzkJj = 0;              // sjzk_jj
  std::int64_t IsDown = 0;        // IsDown
  double Qtzkl = 0;               // qtzkl
  OptDateTime DtmaxchangedPic;    // dtmaxchanged_pic
};

// A row of `t_item_storage` (10 columns).
struct TItemStorage {
  std::int64_t Sn = 0;       // sn#
  std::int64_t Kbm = 0;      // kbm
  std::int64_t Kgz = 0;      // kgz
  double Yl = 0;             // yl
  std::int64_t Ks = 0;       // ks#
  double Ycl = 0;            // ycl
  double Byr = 0;            // byr
  double Byx = 0;            // byx
  double Byd = 0;            // byd
  OptDateTime DtMaxChanged;  // dtMaxChanged
};

// A row of `t_item_lb` (9 columns).
struct TItemLb {
  std::int64_t Lb = 0;       // lb
  std::int64_t C = 0;        // c
  std::int64_t C_ = 0;       // c_
  std::int64_t C0 = 0;       // c0
  std::int64_t C1 = 0;       // c1
  std::string Lqm;           // lqm
  std::string Lsm;           // lsm
  double LbCode = 0;         // lb_code
  OptDateTime DtMaxChanged;  // dtMaxChanged
};

// A row of `t_sys_sup_info` (43 columns).
struct TSysSupInfo {
  std::int64_t Bx = 0;        // bx#
  std::string Mc;             // mc
  std::string Ltfb;           // ltfb
  std::string Dz;             // dz
  std::string Yb;             // yb
  std::int64_t Hw = 0;        // hw#
  std::int64_t Fs = 0;        // fs#
  std::string Khzh;           // khzh
  OptDateTime Htt;            // htt
  std::int64_t Ys = 0;        // ys
  std::string Bz;             // bz
  std::string It;             // it
  std::string Tn;             // tn
  std::int64_t Lb = 0;        // lb
  std::string Lxr;            // lxr
  std::int64_t Dk = 0;        // dk
  std::int64_t K2 = 0;        // k2
  double Bxe = 0;             // bxe
  std::int64_t Fp = 0;        // fp
  std::string Cz;             // cz
  OptDateTime Bxg;            // bxg
  std::int64_t Sdr = 0;       // sdr
  std::string Jsr;            // jsr
  std::int64_t Phj = 0;       // phj
  float Pfzk = 0;             // pfzk
  std::string IfStopped;      // if_stopped
  double Qcje = 0;            // qcje
  std::int64_t QcStatus = 0;  // qc_status
  std::string Other01;        // other01
  std::string Other02;        // other02
  std::string Other03;        // other03
  std::string Other04;        // other04
  std::int64_t Jsfs = 0;      // jsfs
  std::int64_t JsDay = 0;     // js_Day
  std::int64_t JsPc = 0;      // js_Pc
  std::int64_t Lockname = 0;  // lockname
  std::string ItemPicture;    // itemPicture
  OptDateTime DtMaxChanged;   // dtMaxChanged
  std::int64_t IsSettax = 0;  // is_settax
  std::int64_t IsTax = 0;     // is_tax
  double CusTax = 0;          // cus_tax
  double PerTaxrate = 0;      // per_taxrate
  std::string PyjcSup;        // pyjc_sup
};

}  // namespace itemgate::entity

namespace itemgate {
template <>
std::span<const Field<entity::TItemInfo>> FieldsOf<entity::TItemInfo>();
template <>
std::span<const Field<entity::TItemStorage>> FieldsOf<entity::TItemStorage>();
template <>
std::span<const Field<entity::TItemLb>> FieldsOf<entity::TItemLb>();
template <>
std::span<const Field<entity::TSysSupInfo>> FieldsOf<entity::TSysSupInfo>();
}  // namespace itemgate
