// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define QUILLON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLON_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) QUILLON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLON_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUILLON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
