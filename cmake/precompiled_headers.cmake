# Precompiled headers shared by every module, test and bench program.
#
# Most translation units parse the same heavy headers (nlohmann JSON, fmt, tl::expected and the
# standard library's containers, threads and file system; gtest and gmock in tests). Two small
# targets precompile them once per build folder; app_module, app_tests and app_bench reuse their
# headers (REUSE_FROM), so no target compiles a header of its own. GCC takes a precompiled header
# only where the compile flags and the macros it tests agree, so the two owners link the libraries
# whose usage requirements (ASIO_STANDALONE, FMT_SHARED, GTEST_HAS_PTHREAD) every user gets; where
# they disagree GCC parses the headers as text, which is slower but the same program.
# Off by default: measured on the utils objects at -O2 -g, a file spends most of its time in code
# generation, the precompiled headers save about 7 % of its CPU time and cost about 3 s of CPU to
# load in a file that includes few of them. -DQC_PCH=ON turns them on (a build without them also
# checks that every file includes what it uses).
option(QC_PCH "Precompile the heavy library headers shared by all targets" OFF)

set(QC_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <system_error> <thread> <unordered_map> <variant> <vector>)
set(QC_PCH_TEST_HEADERS ${QC_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(QC_PCH)
  add_library(qc_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp")
  target_link_libraries(qc_pch PRIVATE nlohmann_json::nlohmann_json tl::expected fmt::fmt Threads::Threads qc_asio)
  target_precompile_headers(qc_pch PRIVATE ${QC_PCH_HEADERS})
  if(QC_BUILD_TESTS)
    add_library(qc_pch_tests STATIC "${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp")
    target_link_libraries(qc_pch_tests PRIVATE nlohmann_json::nlohmann_json tl::expected fmt::fmt Threads::Threads qc_asio
                                               GTest::gtest GTest::gmock)
    target_precompile_headers(qc_pch_tests PRIVATE ${QC_PCH_TEST_HEADERS})
  endif()
endif()

# qc_use_pch(<target> [TESTS]): the target reuses the shared precompiled headers (the test set
# with TESTS). C and assembly sources of the target are left out: the headers are C++.
function(qc_use_pch target)
  if(NOT QC_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  set(owner qc_pch)
  if(P_TESTS)
    set(owner qc_pch_tests)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    if(s MATCHES "\\.(c|S|s)$")
      set_source_files_properties("${s}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
