// The stack where a panic or an exception was raised.
//
// A crash report made where a panic is caught, at the top of its thread,
// would show the catcher's stack: the frames that raised it are unwound by
// then. So the stack is taken where it is raised: `Panic` takes it when it is
// made, and every other exception thrown in the process has it recorded by
// the throw itself (the C++ runtime's throw entry point is wrapped here), per
// thread, for the latest exception thrown on that thread.
//
// Only return addresses are taken (no allocation, no symbol lookup); the
// report turns them into names.
//
// Thread safety: every function may be called from any thread; the record of
// thrown exceptions is per thread.
#pragma once

#include <array>
#include <cstddef>

namespace quillon {

struct StackFrames {
  static constexpr size_t kMax = 64;
  // Innermost first.
  std::array<void*, kMax> addresses{};
  size_t count = 0;

  bool empty() const { return count == 0; }
};

// The calling thread's stack, without this function's own frame and the
// `skip` frames above it.
StackFrames capture_stack_frames(size_t skip = 0);

// The stack at the throw of `object` (the exception object, as a catch
// clause binds it), when it is the latest exception thrown on the calling
// thread; empty otherwise.
StackFrames thrown_stack_frames(const void* object);

// The stack at the latest exception thrown on the calling thread; empty
// when none was.
StackFrames latest_thrown_stack_frames();

}  // namespace quillon
