// Handing free heap memory back to the system.
//
// The C library's allocator may keep the pages of freed blocks resident,
// in every thread's arena, long after the memory was used: after a burst of
// large request bodies a process would stay at its peak size. Where the
// allocator can give such pages back, ReturnFreeHeap does so; elsewhere the
// allocator returns them on its own and it does nothing.
//
//   SetHeapPolicy();  // at start
//   ReturnFreeHeap();  // after the last large body of a burst is freed
//
// Thread rule: may be called from any thread, without holding a lock. It
// may take a few milliseconds with much memory free: call it off the
// threads that serve connections.
#pragma once

namespace itemgate {

void ReturnFreeHeap();

// How the allocator keeps freed blocks; call once at start.
//
// Blocks of 1 MiB and more (request bodies and their parameters) are taken
// from the system each time and given back as soon as they are freed,
// instead of being kept in the allocator's arenas for reuse: the C
// library's allocator otherwise raises that threshold to the size of the
// largest block freed, after which every thread's arena keeps such blocks.
//
// Small freed blocks that a thread's own cache does not take are merged
// with their neighbours at once instead of waiting in per-size lists for
// the next large request: every arena then holds less free memory in
// pieces, and the driver's larger requests no longer sweep those lists
// first.
//
// The number of arenas is left to the allocator (up to eight per core):
// with fewer, the handler threads, whose database driver allocates much
// per statement, wait on each other's arena locks.
void SetHeapPolicy();

}  // namespace itemgate
