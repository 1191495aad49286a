// Handing free heap memory back to the system after connections close.
//
// Each driver connection holds a few hundred kB of character-conversion
// state. Connections are closed and reopened all day (life time, idle
// limit), and with many handler threads the C library's allocator keeps the
// freed pages resident instead of reusing them, so the process grows a few
// MB a minute under load. Where the allocator can give such pages back, this
// does so, at most once every couple of seconds whoever calls it.
//
// Thread rule: may be called from any thread, without holding a lock.
#pragma once

namespace itemgate::db::internal {

void ReturnFreeHeapSoon();

}  // namespace itemgate::db::internal
