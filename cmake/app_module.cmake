# app_module(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   One folder is one static library target named <name>. Without SOURCES every *.cpp
#   of the folder that is not a test (*_test.cpp) is taken. DEPS are public (a module's
#   header may expose them), PRIVATE_DEPS are not.
# app_tests(<name> [DEPS ...] [HOST_TESTS <file> ...] [HOST_DEPS ...])
#   Test programs of the folder, grouped by label through the file suffix:
#     *_test.cpp               unit          (pure and fast)
#     *_integration_test.cpp   integration   (real processes, servers, files)
#     *_gui_test.cpp           gui           (needs a display: run under Xvfb)
#     *_e2e_test.cpp           e2e           (a browser against a real host)
#   Each label gets one program <name>_<label>_tests linked with the module and gtest_main.
#   Dispatcher-level tests drive the whole host (testing/harness): the files named
#   *dispatch_integration_test.cpp and those listed in HOST_TESTS form their own program
#   <name>_host_tests (label integration) linked with qc_harness and HOST_DEPS besides, so the
#   module's other programs link only the module and DEPS.
set(QC_ROOT "${CMAKE_SOURCE_DIR}")

# Test programs and test peers are compiled at -O1 with line tables only: their own code is
# waiting and checking, not the program under test (which keeps the build type's flags), and
# half of a build's compile time went into optimising and describing test code for a debugger.
# A crash in a test still shows file and line.
function(qc_use_test_code_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endfunction()

function(app_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.S")
    list(FILTER M_SOURCES EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER M_SOURCES EXCLUDE REGEX "_bench\\.cpp$")
    list(FILTER M_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  endif()
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC "${QC_ROOT}" "${QC_ROOT}/src")
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    qc_use_pch(${name})
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${QC_ROOT}/testing(/|$)")
      qc_use_test_code_flags(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${QC_ROOT}" "${QC_ROOT}/src")
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

function(app_tests name)
  if(NOT QC_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS;HOST_TESTS;HOST_DEPS" ${ARGN})
  file(GLOB all_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(host_files "")
  foreach(f IN LISTS T_HOST_TESTS)
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND host_files "${f}")
  endforeach()
  foreach(f IN LISTS all_tests)
    if(f MATCHES "dispatch_integration_test\\.cpp$")
      list(APPEND host_files "${f}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES host_files)
  foreach(label IN ITEMS integration gui e2e unit host)
    set(files "")
    set(test_label ${label})
    set(deps ${T_DEPS})
    if(label STREQUAL "host")
      set(files ${host_files})
      set(test_label integration)
      list(APPEND deps qc_harness ${T_HOST_DEPS})
    else()
      foreach(f IN LISTS all_tests)
        if(f IN_LIST host_files)
          continue()
        elseif(label STREQUAL "unit")
          if(NOT f MATCHES "_(integration|gui|e2e)_test\\.cpp$")
            list(APPEND files "${f}")
          endif()
        elseif(f MATCHES "_${label}_test\\.cpp$")
          list(APPEND files "${f}")
        endif()
      endforeach()
    endif()
    if(files)
      set(exe ${name}_${label}_tests)
      add_executable(${exe} ${files})
      target_link_libraries(${exe} PRIVATE ${name} ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
      # The folders reach the tests through one generated file, not through the compile line, so
      # that every other test object is the same in every checkout.
      set(paths_cpp "${CMAKE_CURRENT_BINARY_DIR}/${exe}_paths.cpp")
      file(CONFIGURE OUTPUT "${paths_cpp}" CONTENT
        "#include \"${QC_ROOT}/cmake/test_paths.h\"\nchar const* qc_test::source_dir() { return \"${CMAKE_CURRENT_SOURCE_DIR}\"; }\nchar const* qc_test::binary_dir() { return \"${CMAKE_BINARY_DIR}\"; }\n")
      target_sources(${exe} PRIVATE "${paths_cpp}")
      target_compile_definitions(${exe} PRIVATE "QC_TEST_SOURCE_DIR=qc_test::source_dir()" "QC_BINARY_DIR=qc_test::binary_dir()")
      target_compile_options(${exe} PRIVATE -include "${QC_ROOT}/cmake/test_paths.h")
      qc_use_pch(${exe} TESTS)
      qc_use_test_code_flags(${exe})
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${test_label} TIMEOUT 600
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# app_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program in bench/.
function(app_bench name)
  if(NOT QC_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE "${QC_ROOT}" "${QC_ROOT}/src")
  qc_use_pch(${name})
endfunction()
