# Flags shared by every target of the project.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# ccache keyed on paths relative to the source tree, so a fresh clone in
# another folder still hits the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# The test programs carry debug information and link a dozen libraries
# each; mold (scripts/install.sh) links them in a fraction of the default
# linker's time. Without it the default linker does.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold QUILLON_HAVE_MOLD)
if(QUILLON_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
# Byte-exact outputs (codec choice by estimated size, score caches) depend on
# floating point being evaluated exactly as written.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(QUILLON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# GCC 12 reports -Wrestrict and -Wmaybe-uninitialized inside libstdc++'s
# std::string when optimising string concatenation and moved-from strings
# (false positives fixed in later releases). Keep them quiet in optimised
# builds of that compiler only; debug builds still report both.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()
