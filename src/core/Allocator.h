// The process's memory allocator settings, applied at the top of main before any thread starts.
#pragma once

namespace brasklet {

// One malloc arena for every thread. glibc gives threads that allocate at the same time arenas of their
// own and returns an arena's freed memory to the kernel as it goes; a request that builds and drops tens of
// MiB on a worker thread (the job list of a large job) then faults in every page again on the next request,
// which cost about three times the work itself. The service waits on sockets, the Engine and the forge far
// more than it allocates, so the shared arena's lock is not felt, and its memory stays more compact.
void TuneAllocator();

}  // namespace brasklet
