# Build time. A build from scratch (CI, a new machine) spends most of its
# time parsing the same standard, GoogleTest and project headers again for
# every source file. Libraries and tests therefore compile as unity builds:
# each batch of a target's sources is one translation unit. Sources of one
# target must then not define the same internal name; a file that cannot
# share its translation unit sets SKIP_UNITY_BUILD_INCLUSION. Turn it off
# (-DQUILLON_UNITY_BUILD=OFF) for quicker rebuilds after editing one file.
option(QUILLON_UNITY_BUILD "Compile the sources of each library and test in batches" ON)
set(QUILLON_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per translation unit of a unity build")

# Sources that define an internal name (a helper in an unnamed namespace, a
# constant) that another source of their target defines too. Each compiles
# on its own, outside its target's batches. Paths from the repository root.
set(QUILLON_UNITY_BUILD_EXCLUDED
  engine/columnar/columnar_merge_test.cc
  engine/columnar/columnar_roundtrip_test.cc
  engine/columnar/columnar_writer_test.cc
  engine/columnar/compact_space_test.cc
  engine/columnar/dictionary_column_writer_test.cc
  engine/common/stack_frames.cc
  engine/directory/footer.cc
  engine/directory/footer_test.cc
  engine/directory/lock_file_test.cc
  engine/directory/managed_directory_test.cc
  engine/directory/mmap_directory_test.cc
  engine/document/stored_doc_test.cc
  engine/fst/fst_stream_test.cc
  engine/fst/regex/fst_regex.cc
  engine/index/index_test.cc
  engine/indexer/json_utils_test.cc
  engine/indexer/merged_doc_order_test.cc
  engine/indexer/merger_random_test.cc
  engine/indexer/merger_test.cc
  engine/indexer/segment_roundtrip_test.cc
  engine/indexer/segment_writer_test.cc
  engine/postings/position_reader.cc
  engine/query/phrase_query.cc
  engine/query/phrase_query_test.cc
  engine/query/range_query_test.cc
  engine/sstable/sstable_dictionary_test.cc
  engine/store/store_reader.cc
  engine/store/store_writer_test.cc
  engine/termdict/term_info_store_test.cc
  engine/tokenizer/remove_long_filter_test.cc
  engine/tokenizer/token_stream_test.cc
  src/app/index_panel.cc
  src/app/result_cards.cc
  src/app/results_toolbar.cc
  src/app/search_actions.cc
  src/app/search_page.cc
  src/indexer/scan_test.cc
)

function(_quillon_build_faster target)
  if(NOT QUILLON_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_UNITY_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE absolute)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    if(relative IN_LIST QUILLON_UNITY_BUILD_EXCLUDED)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# quillon_add_library(name SOURCES ... DEPS ...)
#   One library per engine component. Headers are included from the
#   repository root ("engine/common/vint.h"), which keeps the engine's and the
#   application's folders of the same name apart.
function(quillon_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  _quillon_build_faster(${name})
endfunction()

# quillon_add_test(name SOURCES ... DEPS ... [COST seconds])
#   COST: about how long its slowest tests run. When tests run in parallel,
#   CTest starts the costliest first (until it has timings of its own), so
#   that long ones do not start last and hold up the end of the run.
function(quillon_add_test name)
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  set(cost)
  if(DEFINED ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  _quillon_build_faster(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${cost})
endfunction()
