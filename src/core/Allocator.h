// The process's memory allocator settings, applied at the top of main before any thread starts.
#pragma once

namespace brasklet {

// One malloc arena for every thread. glibc gives threads that allocate at the same time arenas of their
// own and returns an arena's freed memory to the kernel as it goes; a request that builds and drops tens of
// MiB on a worker thread (the job list of a large job) then faults in every page again on the next request,
// which cost about three times the work itself. The service waits on sockets, the Engine and the forge far
// more than it allocates, so the shared arena's lock is not felt, and its memory stays more compact.
//
// Fixed thresholds, too: blocks up to 16 MiB come from the heap, and up to 32 MiB of freed memory stays at
// its top. glibc's own thresholds move with what the process happened to free before; while they were low,
// every answer of a few MiB was mapped fresh or its pages handed back and faulted in again (the job list of
// 10,000 projects then took three times as long, at random between starts). Memory above the trim mark goes
// back to the kernel as before.
void TuneAllocator();

}  // namespace brasklet
