// The 5-byte collations of the wire and their code pages.
#include "common/collation.h"

#include "common/ascii.h"

namespace standin::common {

std::vector<std::uint8_t> CollationBytes(const std::string& name,
                                         int code_page) {
  std::string n = AsciiLower(name);
  std::uint32_t lcid = 0x0409;
  std::uint8_t sort_id = 0;
  std::uint32_t flags = 0;
  if (n.empty()) {
    if (code_page == 936) {
      lcid = 0x0804;
      flags = 0x0D;
    } else {
      return DefaultCollation();
    }
  } else {
    struct Prefix {
      const char* prefix;
      std::uint32_t lcid;
    };
    static const Prefix prefixes[] = {
        {"chinese_prc", 0x0804},    {"chinese_simplified", 0x0804},
        {"chinese_taiwan", 0x0404}, {"chinese_traditional", 0x0404},
        {"japanese", 0x0411},       {"korean", 0x0412},
        {"cyrillic", 0x0419},       {"greek", 0x0408},
        {"turkish", 0x041F},        {"hebrew", 0x040D},
        {"arabic", 0x0401},         {"thai", 0x041E},
        {"vietnamese", 0x042A},     {"polish", 0x0415},
        {"czech", 0x0405},          {"hungarian", 0x040E},
        {"latin1_general", 0x0409},
    };
    for (const auto& p : prefixes)
      if (n.rfind(p.prefix, 0) == 0) lcid = p.lcid;
    if (n.rfind("sql_latin1_general_cp1_", 0) == 0) {
      lcid = 0x0409;
      sort_id = n.find("_cs_") != std::string::npos ? 51 : 52;
    }
    if (n.find("_bin2") != std::string::npos) {
      flags = 0x20;
    } else if (n.find("_bin") != std::string::npos) {
      flags = 0x10;
    } else {
      if (n.find("_ci") != std::string::npos) flags |= 0x01;
      if (n.find("_ai") != std::string::npos) flags |= 0x02;
      if (n.find("_ws") == std::string::npos) flags |= 0x04;
      if (n.find("_ks") == std::string::npos) flags |= 0x08;
    }
    if (n.find("_utf8") != std::string::npos) flags |= 0x40;
  }
  std::uint32_t info = lcid | (flags << 20);
  return std::vector<std::uint8_t>{
      static_cast<std::uint8_t>(info), static_cast<std::uint8_t>(info >> 8),
      static_cast<std::uint8_t>(info >> 16),
      static_cast<std::uint8_t>(info >> 24), sort_id};
}

std::vector<std::uint8_t> DefaultCollation() {
  return std::vector<std::uint8_t>{0x09, 0x04, 0xD0, 0x00, 0x34};
}

int CodePageOf(const std::uint8_t* c) {
  std::uint32_t info = c[0] | (c[1] << 8) | (c[2] << 16) |
                       (static_cast<std::uint32_t>(c[3]) << 24);
  std::uint32_t lcid = info & 0xFFFFF;
  std::uint32_t flags = (info >> 20) & 0xFF;
  std::uint8_t sort_id = c[4];
  if (flags & 0x40) return 65001;
  if (sort_id != 0) return 1252;
  switch (lcid) {
    case 0x0804:
    case 0x1004:
      return 936;
    case 0x0404:
    case 0x0C04:
    case 0x1404:
      return 950;
    case 0x0411:
      return 932;
    case 0x0412:
      return 949;
    case 0x0419:
    case 0x0402:
    case 0x0422:
      return 1251;
    case 0x0408:
      return 1253;
    case 0x041F:
      return 1254;
    case 0x040D:
      return 1255;
    case 0x0401:
      return 1256;
    case 0x041E:
      return 874;
    case 0x042A:
      return 1258;
    case 0x0405:
    case 0x0415:
    case 0x040E:
    case 0x041B:
    case 0x0424:
      return 1250;
    default:
      return 1252;
  }
}

}  // namespace standin::common
