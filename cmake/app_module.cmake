# app_module(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   One folder is one static library target named <name>. Without SOURCES every *.cpp
#   of the folder that is not a test (*_test.cpp) is taken. DEPS are public (a module's
#   header may expose them), PRIVATE_DEPS are not.
# app_tests(<name> [DEPS ...] [HOST_TESTS <file> ...] [HOST_DEPS ...])
#   The folder's test program <name>_tests, linked with the module, DEPS and gtest_main. Each
#   test carries the label of the file that defines it, through the file suffix:
#     *_test.cpp               unit          (pure and fast)
#     *_integration_test.cpp   integration   (real processes, servers, files)
#     *_gui_test.cpp           gui           (needs a display: run under Xvfb)
#     *_e2e_test.cpp           e2e           (a browser against a real host)
#   One program a folder, not one a label: a build links fewer programs (on two cores the links
#   of the test programs took minutes). Dispatcher-level tests drive the whole host
#   (testing/harness): with files named *dispatch_integration_test.cpp or listed in HOST_TESTS
#   (label integration) the program also links qc_harness and HOST_DEPS.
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

# The llama-server engines that tests start use two threads: with one for each core of the
# machine, their spinning thread pools made a tiny model take 86 s instead of 4 s to load on two
# busy cores, and under more load past the core's limit for a model start.
set(QC_TEST_ENVIRONMENT "LLAMA_ARG_THREADS=2")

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
  set(files ${all_tests} ${host_files})
  list(REMOVE_DUPLICATES files)
  if(NOT files)
    return()
  endif()
  set(exe ${name}_tests)
  set(deps ${T_DEPS})
  if(host_files)
    list(APPEND deps qc_harness ${T_HOST_DEPS})
  endif()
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

  # Each test gets the label of its file, found when ctest lists the program's tests. The files
  # are compiled in batches of one label (and of the host tests apart): file-local names differ
  # within the batches they always shared, not between every two test files of a folder.
  set(label_lines "")
  set(batch_size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT batch_size)
    set(batch_size 8)
  endif()
  foreach(kind IN ITEMS unit integration gui e2e)
    set(count_${kind} 0)
  endforeach()
  set(count_host 0)
  foreach(f IN LISTS files)
    if(f IN_LIST host_files)
      set(label integration)
      set(kind host)
    elseif(f MATCHES "_(integration|gui|e2e)_test\\.cpp$")
      set(label ${CMAKE_MATCH_1})
      set(kind ${label})
    else()
      set(label unit)
      set(kind unit)
    endif()
    math(EXPR batch "${count_${kind}} / ${batch_size}")
    math(EXPR count_${kind} "${count_${kind}} + 1")
    set_source_files_properties("${f}" TARGET_DIRECTORY ${exe} PROPERTIES UNITY_GROUP "${kind}_${batch}")
    string(APPEND label_lines "set([==[QC_TEST_LABEL_${f}]==] ${label})\n")
  endforeach()
  set_target_properties(${exe} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
    "set(QC_TEST_PROGRAM [==[$<TARGET_FILE:${exe}>]==])
set(QC_TEST_NAME ${exe})
set(QC_TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(QC_TEST_TESTS_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${exe}_tests.cmake]==])
set(QC_TEST_INCLUDE_FILE [==[${include_file}]==])
set(QC_TEST_TIMEOUT 600)
set(QC_TEST_ENVIRONMENT [==[${QC_TEST_ENVIRONMENT}]==])
set(QC_TEST_DISCOVERY_SCRIPT [==[${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake]==])
${label_lines}include([==[${QC_ROOT}/cmake/gtest_labels.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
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
