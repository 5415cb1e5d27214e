// Broken invariants.
//
// Where the engine finds one of its own invariants broken (a range outside a
// slice, a duplicate composite-file section, a 4,097th arena page, a poisoned
// lock) it stops the calling thread with a fixed message. In C++ that is the
// one dedicated exception `Panic`, thrown by `panic()` and caught only at the
// top of each thread by the thread helper (engine/common/thread.h), so the
// owner of the thread sees a closed channel or a failed join.
//
// Never throw `Panic` for an expected failure: those are `Result` values.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "engine/common/stack_frames.h"

namespace quillon {

class Panic : public std::exception {
 public:
  // Takes the stack here, where the invariant was found broken: the crash
  // report shows it, not the stack of the thread helper that catches it.
  Panic(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location), frames_(capture_stack_frames()) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }
  const StackFrames& frames() const { return frames_; }

 private:
  std::string message_;
  std::source_location location_;
  StackFrames frames_;
};

// Stops the calling thread with `message`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Stops the thread with "assertion failed: <expr>" when `cond` is false.
#define QUILLON_ASSERT(cond)                               \
  do {                                                     \
    if (!(cond)) ::quillon::panic("assertion failed: " #cond); \
  } while (0)

}  // namespace quillon
