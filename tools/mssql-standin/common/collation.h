// The 5-byte collations of the wire (locale id, comparison flags, sort id)
// and the code pages they imply for char data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin::common {

// The 5-byte collation for a collation name ("Chinese_PRC_CI_AS", ...) or,
// when the name is empty, for a code page; the server default otherwise.
std::vector<std::uint8_t> CollationBytes(const std::string& name,
                                         int code_page);
// The server default collation (SQL_Latin1_General_CP1_CI_AS).
std::vector<std::uint8_t> DefaultCollation();
// The code page a 5-byte collation implies for char data.
int CodePageOf(const std::uint8_t* collation);

}  // namespace standin::common
