#include "engine/common/stack_frames.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace quillon {

namespace {

// Plain data: it is written inside a throw, where nothing may throw again
// (a std::bad_alloc thrown for lack of memory included).
struct ThrowRecord {
  const void* object = nullptr;
  StackFrames frames;
};

thread_local ThrowRecord t_latest_throw;

using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));

ThrowEntry runtime_throw() {
  static const ThrowEntry entry = reinterpret_cast<ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return entry;
}

// The first stack walk loads the unwinder, and the first look-up of the
// runtime's entry point allocates: both are done at start-up, not inside a
// throw of std::bad_alloc.
const bool g_ready = [] {
  void* raw[1];
  ::backtrace(raw, 1);
  return runtime_throw() != nullptr;
}();

}  // namespace

// Never inlined: the frames it skips are counted from its own.
[[gnu::noinline]] StackFrames capture_stack_frames(size_t skip) {
  void* raw[StackFrames::kMax + 8];
  const int taken = ::backtrace(raw, static_cast<int>(std::size(raw)));
  StackFrames frames;
  for (size_t i = skip + 1; i < static_cast<size_t>(taken) && frames.count < StackFrames::kMax; ++i) {
    frames.addresses[frames.count++] = raw[i];
  }
  return frames;
}

StackFrames thrown_stack_frames(const void* object) {
  if (object == nullptr || t_latest_throw.object != object) return {};
  return t_latest_throw.frames;
}

StackFrames latest_thrown_stack_frames() { return t_latest_throw.frames; }

}  // namespace quillon

// The C++ runtime's throw entry point, which every throw expression calls:
// the stack is recorded here, before the runtime unwinds it, and the throw
// goes on in the runtime's own entry point. The declaration is the runtime
// ABI's; <cxxabi.h> is not included, as it declares the same function.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  quillon::t_latest_throw.object = object;
  quillon::t_latest_throw.frames = quillon::capture_stack_frames(1);  // from the throwing function on
  const quillon::ThrowEntry entry = quillon::runtime_throw();
  if (entry == nullptr) std::abort();
  entry(object, type, destructor);
  __builtin_unreachable();
}
