/*
 * Hands glibc three fixed malloc settings through mallopt; setting the thresholds also turns off
 * glibc's dynamic adjustment of them.
 */
#include "core/Allocator.h"

#include <malloc.h>

namespace brasklet {

namespace {
constexpr int kMmapThreshold = 16 << 20;
constexpr int kTrimThreshold = 32 << 20;
}  // namespace

void TuneAllocator() {
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace brasklet
