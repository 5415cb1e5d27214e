#pragma once

#include <malloc.h>

namespace quillon {

// Gives the heap's free pages back to the system. Under AddressSanitizer
// every allocation is the sanitizer's, and the C library's trim would walk
// heaps that were never set up (it crashes), so there is nothing to do.
inline void trim_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return;
#else
  ::malloc_trim(0);
#endif
#else
  ::malloc_trim(0);
#endif
}

}  // namespace quillon
