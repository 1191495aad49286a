// Handing free heap memory back to the system.
//
// The C library's allocator may keep the pages of freed blocks resident,
// in every thread's arena, long after the memory was used: after a burst of
// large request bodies a process would stay at its peak size. Where the
// allocator can give such pages back, ReturnFreeHeap does so; elsewhere the
// allocator returns them on its own and it does nothing.
//
//   GiveLargeBlocksBackAtOnce();  // at start
//   ShareHeapArenas(cores);       // at start
//   ReturnFreeHeap();  // after the last large body of a burst is freed
//
// Thread rule: may be called from any thread, without holding a lock. It
// may take a few milliseconds with much memory free: call it off the
// threads that serve connections.
#pragma once

namespace itemgate {

void ReturnFreeHeap();

// Blocks of 1 MiB and more (request bodies and their parameters) are taken
// from the system each time and given back as soon as they are freed,
// instead of being kept in the allocator's arenas for reuse: the C
// library's allocator otherwise raises that threshold to the size of the
// largest block freed, after which every thread's arena keeps such blocks.
// Call once at start.
void GiveLargeBlocksBackAtOnce();

// At most `cores` heap arenas (at least 2) for all threads together. The C
// library's allocator otherwise gives a thread that finds the arenas busy
// one of its own, up to eight per core, and each keeps the free pages of
// its threads: with dozens of handler threads that mostly wait on the
// database, that is several megabytes held for little speed, since no
// more threads than cores allocate at the same moment. Call once at start,
// before the threads.
void ShareHeapArenas(unsigned cores);

}  // namespace itemgate
