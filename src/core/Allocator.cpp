#include "core/Allocator.h"

#include <malloc.h>

namespace brasklet {

void TuneAllocator() { (void)mallopt(M_ARENA_MAX, 1); }

}  // namespace brasklet
