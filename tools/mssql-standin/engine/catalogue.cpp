// The catalogue schema and the demo shop.
#include "engine/catalogue.h"

#include <cstdint>
#include <cstdio>

namespace standin::catalogue {

namespace {

const char* const kItemInfo = R"sql(
CREATE TABLE dbo.t_item_info (
  [sx#] int NOT NULL CONSTRAINT UQ_t_item_info_sx UNIQUE,
  tm varchar(32) NULL,
  dl int NULL,
  z0 smallint NULL,
  zl smallint NULL,
  xl smallint NULL,
  na nvarchar(80) NULL,
  gg varchar(40) COLLATE SQL_Latin1_General_CP1_CI_AS NULL,
  cd varchar(40) COLLATE Chinese_PRC_CI_AS NULL,
  dw nchar(4) NULL,
  hz float NULL,
  jj decimal(12,4) NULL,
  dj decimal(12,4) NULL,
  lsj money NULL,
  bp money NULL,
  xb tinyint NULL,
  xg tinyint NULL,
  zjt datetime NULL,
  xgt datetime NULL,
  hw char(8) NULL,
  thh int NULL,
  up bit NULL,
  sx smallint NULL,
  xx bit NULL,
  tr decimal(5,2) NULL,
  ry int NULL,
  pp nvarchar(40) NULL,
  bzt tinyint NULL,
  gdj tinyint NULL,
  bdj bit NULL,
  htj money NULL,
  hs int NULL,
  ddh bigint NULL,
  yj numeric(12,2) NULL,
  bt bit NULL,
  bzx numeric(10,3) NULL,
  szx numeric(10,3) NULL,
  sz3 real NULL,
  sz4 real NULL,
  mrt date NULL,
  mrl numeric(12,3) NULL,
  mxt smalldatetime NULL,
  jjz money NULL,
  qckc decimal(14,3) NULL,
  rjz int NULL,
  htj1 money NULL,
  htj2 money NULL,
  htj3 money NULL,
  bp1 money NULL,
  bp2 money NULL,
  bp3 money NULL,
  jf int NULL,
  bp4 smallmoney NULL,
  bp5 money NULL,
  bp6 money NULL,
  zz nvarchar(40) NULL,
  cbs nvarchar(60) NULL,
  ifzz bit NULL,
  btime time(0) NULL,
  etime time(0) NULL,
  czk_price money NULL,
  pyjc varchar(60) COLLATE Chinese_PRC_CI_AS NULL,
  other1 varchar(50) COLLATE Latin1_General_CS_AS NULL,
  other2 nvarchar(100) NULL,
  other3 text NULL,
  other4 varchar(20) NULL,
  sp_flag tinyint NULL,
  item_num float NULL,
  item_money money NULL,
  cost_price decimal(18,4) NULL,
  gsp_scqy nvarchar(50) NULL,
  gsp_zcsb nvarchar(50) NULL,
  gsp_zczh nvarchar(50) NULL,
  gsp_pjwh nvarchar(50) NULL,
  gsp_zycf nvarchar(50) NULL,
  gsp_cctj nvarchar(50) NULL,
  gsp_valid_date int NULL,
  gsp_yylx nvarchar(20) NULL,
  gsp_item_type nvarchar(20) NULL,
  itemPicture nvarchar(200) NULL,
  iitemjxtype int NULL,
  dtMaxChanged datetime2(3) NULL,
  sjzk1 decimal(5,2) NULL,
  sjzk2 decimal(5,2) NULL,
  sjzk3 decimal(5,2) NULL,
  sjzkall decimal(5,2) NULL,
  sjzk_jj decimal(5,2) NULL,
  IsDown bit NULL,
  qtzkl decimal(6,2) NULL,
  dtmaxchanged_pic datetimeoffset(7) NULL,
  memo nvarchar(200) NULL,
  shop_no smallint NULL DEFAULT 1
))sql";

const char* const kItemStorage = R"sql(
CREATE TABLE dbo.t_item_storage (
  [sn#] int NULL,
  kbm int NULL,
  kgz int NULL,
  yl decimal(14,3) NULL,
  [ks#] int NOT NULL,
  ycl numeric(14,3) NULL,
  byr decimal(14,3) NULL,
  byx float NULL,
  byd real NULL,
  dtMaxChanged datetime2(3) NULL
))sql";

const char* const kItemLb = R"sql(
CREATE TABLE dbo.t_item_lb (
  lb int NOT NULL CONSTRAINT UQ_t_item_lb_lb UNIQUE,
  c int NULL,
  c_ int NULL,
  c0 int NULL,
  c1 int NULL,
  lqm nvarchar(40) NULL,
  lsm nvarchar(100) NULL,
  lb_code float NULL,
  dtMaxChanged datetime NULL
))sql";

const char* const kSysSupInfo = R"sql(
CREATE TABLE dbo.t_sys_sup_info (
  [bx#] int NOT NULL CONSTRAINT UQ_t_sys_sup_info_bx UNIQUE,
  mc nvarchar(80) NULL,
  ltfb nvarchar(40) NULL,
  dz nvarchar(120) NULL,
  yb char(6) NULL,
  [hw#] int NULL,
  [fs#] int NULL,
  khzh varchar(40) NULL,
  htt date NULL,
  ys int NULL,
  bz nvarchar(200) NULL,
  it varchar(30) NULL,
  tn varchar(30) NULL,
  lb int NULL,
  lxr nvarchar(20) NULL,
  dk int NULL,
  k2 int NULL,
  bxe money NULL,
  fp int NULL,
  cz varchar(30) NULL,
  bxg smalldatetime NULL,
  sdr int NULL,
  jsr nvarchar(20) NULL,
  phj int NULL,
  pfzk real NULL,
  if_stopped char(1) NULL,
  qcje money NULL,
  qc_status tinyint NULL,
  other01 nvarchar(50) NULL,
  other02 nvarchar(50) NULL,
  other03 nvarchar(50) NULL,
  other04 nvarchar(50) NULL,
  jsfs tinyint NULL,
  js_Day smallint NULL,
  js_Pc smallint NULL,
  lockname int NULL,
  itemPicture nvarchar(200) NULL,
  dtMaxChanged datetime NULL,
  is_settax bit NULL,
  is_tax bit NULL,
  cus_tax decimal(5,2) NULL,
  per_taxrate decimal(5,2) NULL,
  pyjc_sup varchar(40) COLLATE Chinese_PRC_CI_AS NULL
))sql";

// A small deterministic generator (the demo must be the same every time).
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint32_t>(hi - lo + 1)); }

 private:
  std::uint64_t state_;
};

struct Category {
  int lb;
  const char* name;
  const char* note;
};

const Category kCategories[] = {
    {1, "饮料", "Bebidas / Drinks"},          {2, "零食", "Snacks"},
    {3, "乳制品", "Lácteos / Dairy"},         {4, "粮油", "Abarrotes / Pantry"},
    {5, "日用品", "Hogar / Household"},       {6, "个人护理", "Cuidado personal"},
    {7, "冷冻食品", "Congelados / Frozen"},   {8, "水果蔬菜", "Frutas y verduras"},
    {9, "烟酒", "Licores / Spirits"},         {10, "文具", "Papelería / Stationery"},
};

struct Supplier {
  int bx;
  const char* name;
  const char* short_name;
  const char* address;
  const char* contact;
  const char* phone;
  const char* pinyin;
};

const Supplier kSuppliers[] = {
    {1, "上海百味食品有限公司", "百味食品", "上海市浦东新区张江路88号", "王伟", "021-58881234", "bwsp"},
    {2, "Distribuidora La Española S.A.", "La Española", "Calle Mayor 12, Madrid", "María López",
     "+34 915 550 123", "djsp"},
    {3, "Green Valley Farms Ltd.", "Green Valley", "14 Orchard Road, Leeds", "John Carter", "+44 113 496 0007",
     "lgnc"},
    {4, "广州南方日化有限公司", "南方日化", "广州市天河区体育西路9号", "陈静", "020-38765432", "nfrh"},
    {5, "Lácteos del Norte S.L.", "Lácteos Norte", "Avenida de Galicia 40, Lugo", "José Fernández",
     "+34 982 220 456", "rpbf"},
    {6, "北京华联商贸有限公司", "华联商贸", "北京市朝阳区建国路77号", "李娜", "010-65431234", "hlsm"},
    {7, "Sunrise Stationery Co.", "Sunrise", "220 Market Street, Manchester", "Emma Wilson",
     "+44 161 555 0199", "wjgs"},
    {8, "杭州西湖茶业有限公司", "西湖茶业", "杭州市西湖区龙井路1号", "张敏", "0571-87654321", "xhcy"},
};

struct Product {
  const char* name;     // shown name, Chinese, Spanish or English
  const char* chinese;  // second name (always Chinese)
  int category;
  const char* unit;
  const char* size;
  double price;
};

const Product kProducts[] = {
    {"可口可乐 330ml", "可口可乐", 1, "罐", "330ml", 3.5},
    {"农夫山泉 550ml", "农夫山泉", 1, "瓶", "550ml", 2.0},
    {"Agua mineral con gas", "含气矿泉水", 1, "瓶", "500ml", 1.2},
    {"Orange Juice 1L", "橙汁", 1, "盒", "1L", 4.8},
    {"Zumo de melocotón", "桃汁", 1, "盒", "1L", 2.95},
    {"绿茶 500ml", "绿茶", 1, "瓶", "500ml", 3.0},
    {"Sparkling Lemonade", "柠檬汽水", 1, "瓶", "330ml", 1.75},
    {"乐事薯片 原味", "乐事薯片", 2, "袋", "70g", 6.5},
    {"Patatas fritas al punto de sal", "薯片", 2, "袋", "150g", 1.85},
    {"Chocolate Digestive Biscuits", "巧克力消化饼", 2, "包", "300g", 2.2},
    {"奥利奥饼干", "奥利奥", 2, "盒", "116g", 7.9},
    {"Almendras tostadas", "烤杏仁", 2, "袋", "200g", 3.4},
    {"Salted Peanuts", "咸花生", 2, "袋", "250g", 1.6},
    {"伊利纯牛奶", "纯牛奶", 3, "盒", "250ml", 3.2},
    {"Leche entera", "全脂牛奶", 3, "盒", "1L", 0.99},
    {"Greek Yogurt", "希腊酸奶", 3, "杯", "500g", 2.75},
    {"Queso manchego curado", "曼彻格奶酪", 3, "块", "250g", 5.6},
    {"光明酸奶", "酸奶", 3, "杯", "100g", 2.5},
    {"金龙鱼大豆油 5L", "大豆油", 4, "桶", "5L", 59.9},
    {"Aceite de oliva virgen extra", "特级初榨橄榄油", 4, "瓶", "750ml", 7.45},
    {"Basmati Rice 2kg", "印度香米", 4, "袋", "2kg", 3.9},
    {"五常大米 5kg", "五常大米", 4, "袋", "5kg", 68.0},
    {"Arroz bomba", "炮弹米", 4, "袋", "1kg", 2.65},
    {"Penne Pasta", "通心粉", 4, "袋", "500g", 1.1},
    {"海天酱油", "酱油", 4, "瓶", "500ml", 9.8},
    {"蓝月亮洗衣液", "洗衣液", 5, "瓶", "2kg", 35.9},
    {"Lavavajillas limón", "柠檬洗洁精", 5, "瓶", "750ml", 1.45},
    {"Kitchen Roll 3-pack", "厨房纸", 5, "包", "3卷", 2.5},
    {"维达抽纸", "抽纸", 5, "包", "3包", 12.9},
    {"Bolsas de basura", "垃圾袋", 5, "卷", "30个", 1.3},
    {"高露洁牙膏", "牙膏", 6, "支", "120g", 11.5},
    {"Champú de aloe vera", "芦荟洗发水", 6, "瓶", "400ml", 3.25},
    {"Shower Gel Ocean", "海洋沐浴露", 6, "瓶", "500ml", 2.99},
    {"舒肤佳香皂", "香皂", 6, "块", "115g", 4.5},
    {"Frozen Garden Peas", "冷冻豌豆", 7, "袋", "900g", 1.4},
    {"三全水饺 猪肉白菜", "水饺", 7, "袋", "1kg", 19.9},
    {"Helado de vainilla", "香草冰淇淋", 7, "盒", "1L", 3.6},
    {"Fish Fingers", "鱼柳", 7, "盒", "10个", 2.8},
    {"红富士苹果", "苹果", 8, "kg", "1kg", 9.8},
    {"Plátano de Canarias", "香蕉", 8, "kg", "1kg", 1.99},
    {"Cherry Tomatoes", "樱桃番茄", 8, "盒", "250g", 1.25},
    {"Naranjas de Valencia", "瓦伦西亚橙", 8, "kg", "2kg", 2.49},
    {"青岛啤酒 500ml", "青岛啤酒", 9, "罐", "500ml", 6.0},
    {"Vino tinto Rioja crianza", "里奥哈红酒", 9, "瓶", "750ml", 8.95},
    {"London Dry Gin", "伦敦干金酒", 9, "瓶", "700ml", 15.5},
    {"晨光中性笔", "中性笔", 10, "支", "0.5mm", 2.0},
    {"Cuaderno A4 cuadriculado", "方格笔记本", 10, "本", "A4", 1.8},
    {"Sticky Notes Yellow", "黄色便签", 10, "包", "100张", 0.95},
};

// EAN-13 with its check digit.
std::string Ean13(const std::string& twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 ? 3 : 1);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

DateTimeValue Date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  DateTimeValue v;
  v.year = y;
  v.month = m;
  v.day = d;
  v.hour = hh;
  v.minute = mm;
  v.second = ss;
  return v;
}

Decimal Money(std::int64_t cents) { return Decimal{std::to_string(cents), 2}; }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& Tables() {
  static const std::vector<std::pair<std::string, std::string>> kTables = {
      {"t_item_info", kItemInfo},
      {"t_item_storage", kItemStorage},
      {"t_item_lb", kItemLb},
      {"t_sys_sup_info", kSysSupInfo},
  };
  return kTables;
}

std::vector<Row> DemoRows() {
  std::vector<Row> rows;
  Lcg rng(20240309);
  for (const Category& c : kCategories) {
    Row r;
    r.table = "t_item_lb";
    r.key_column = "lb";
    r.values = {{"lb", std::int64_t{c.lb}},     {"c", std::int64_t{0}},  {"c_", std::int64_t{0}},
                {"c0", std::int64_t{1}},        {"c1", std::int64_t{0}}, {"lqm", std::string(c.name)},
                {"lsm", std::string(c.note)},   {"lb_code", static_cast<double>(c.lb * 100)},
                {"dtMaxChanged", Date(2024, 1, 15, 9, 30, 0)}};
    rows.push_back(std::move(r));
  }
  for (const Supplier& s : kSuppliers) {
    Row r;
    r.table = "t_sys_sup_info";
    r.key_column = "bx#";
    r.values = {{"bx#", std::int64_t{s.bx}},
                {"mc", std::string(s.name)},
                {"ltfb", std::string(s.short_name)},
                {"dz", std::string(s.address)},
                {"yb", std::string(s.bx % 2 ? "200120" : "28013")},
                {"khzh", std::string("62220210") + std::to_string(10000000 + s.bx * 7919)},
                {"htt", Date(2023, s.bx, 10)},
                {"lb", std::int64_t{1}},
                {"lxr", std::string(s.contact)},
                {"it", std::string(s.phone)},
                {"bxe", Money(500000 + s.bx * 12345)},
                {"bxg", Date(2025, 12, 31, 23, 59, 0)},
                {"pfzk", 0.95},
                {"if_stopped", std::string("N")},
                {"qcje", Money(0)},
                {"jsfs", std::int64_t{1}},
                {"js_Day", std::int64_t{30}},
                {"dtMaxChanged", Date(2024, 2, 1, 8, 0, 0)},
                {"is_settax", true},
                {"is_tax", s.bx % 3 != 0},
                {"cus_tax", Money(1300)},
                {"per_taxrate", Money(1300)},
                {"pyjc_sup", std::string(s.pinyin)}};
    rows.push_back(std::move(r));
  }
  // Items: every product in a few package variants, codes from 1 on.
  const int kVariants = 6;
  static const char* const kVariantNames[] = {"", " x2", " x6", " (promo)", " x12", " mini"};
  static const char* const kVariantChinese[] = {"", " 两件装", " 六件装", " 促销装", " 十二件装", " 小包装"};
  static const double kVariantFactor[] = {1.0, 1.9, 5.4, 0.85, 10.5, 0.6};
  const int supplier_count = static_cast<int>(sizeof kSuppliers / sizeof kSuppliers[0]);
  int code = 0;
  for (int v = 0; v < kVariants; ++v) {
    for (const Product& p : kProducts) {
      ++code;
      double price = p.price * kVariantFactor[v];
      std::int64_t price_cents = static_cast<std::int64_t>(price * 100 + 0.5);
      std::int64_t cost_cents = price_cents * rng.Range(55, 80) / 100;
      std::string barcode;
      if (code % 17 == 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "SKU-%05d", code);
        barcode = buf;
      } else {
        char buf[48];
        std::snprintf(buf, sizeof buf, "69%05d%05d", 12000 + p.category * 37, code);
        barcode = Ean13(buf);
      }
      int supplier = (code * 7 + p.category) % supplier_count + 1;
      Row r;
      r.table = "t_item_info";
      r.key_column = "sx#";
      r.values = {
          {"sx#", std::int64_t{code}},
          {"tm", barcode},
          {"dl", std::int64_t{p.category}},
          {"z0", std::int64_t{0}},
          {"zl", std::int64_t{0}},
          {"xl", std::int64_t{0}},
          {"na", std::string(p.name) + kVariantNames[v]},
          {"gg", std::string(p.size)},
          {"cd", std::string(supplier % 2 ? "中国" : "西班牙")},
          {"dw", std::string(p.unit)},
          {"hz", 1.0},
          {"jj", Decimal{std::to_string(cost_cents * 100), 4}},
          {"dj", Decimal{std::to_string(price_cents * 100), 4}},
          {"lsj", Money(price_cents)},
          {"bp", Money(price_cents * 95 / 100)},
          {"xb", std::int64_t{1}},
          {"xg", std::int64_t{1}},
          {"zjt", Date(2024, 1 + code % 12, 1 + code % 28, 9 + code % 8, code % 60, 0)},
          {"xgt", Date(2024, 1 + code % 12, 1 + code % 28, 9 + code % 8, code % 60, 0)},
          {"hw", std::string("A") + std::to_string(p.category) + "-" + std::to_string(code % 40)},
          {"thh", std::int64_t{1}},
          {"up", false},
          {"sx", std::int64_t{0}},
          {"xx", false},
          {"tr", Money(p.category == 9 ? 1300 : 900)},
          {"ry", std::int64_t{0}},
          {"bzt", std::int64_t{0}},
          {"gdj", std::int64_t{2}},
          {"bdj", false},
          {"hs", std::int64_t{supplier}},
          {"ddh", std::int64_t{202400000000LL + code}},
          {"bt", false},
          {"mrt", Date(2024, 6, 1 + code % 28)},
          {"qckc", Decimal{std::to_string(rng.Range(0, 500) * 1000), 3}},
          {"btime", Date(1900, 1, 1, 8, 0, 0)},
          {"etime", Date(1900, 1, 1, 22, 0, 0)},
          {"czk_price", Money(price_cents)},
          {"pyjc", std::string(p.chinese) + kVariantChinese[v]},
          {"other4", std::string("1")},
          {"gsp_valid_date", std::int64_t{1}},
          {"cost_price", Decimal{std::to_string(cost_cents * 100), 4}},
          {"dtMaxChanged", Date(2024, 3, 1 + code % 28, 12, 0, 0)},
          {"qtzkl", Money(10000)},
          {"IsDown", false},
      };
      rows.push_back(std::move(r));
      Row s;
      s.table = "t_item_storage";
      s.key_column = "ks#";
      s.values = {{"sn#", std::int64_t{1}},
                  {"kbm", std::int64_t{1}},
                  {"kgz", std::int64_t{1}},
                  {"yl", Decimal{std::to_string(rng.Range(0, 240) * 1000), 3}},
                  {"ks#", std::int64_t{code}},
                  {"ycl", std::int64_t{0}},
                  {"byr", std::int64_t{0}},
                  {"byx", 0.0},
                  {"byd", 0.0},
                  {"dtMaxChanged", Date(2024, 3, 1 + code % 28, 18, 30, 0)}};
      rows.push_back(std::move(s));
    }
  }
  return rows;
}

}  // namespace standin::catalogue
