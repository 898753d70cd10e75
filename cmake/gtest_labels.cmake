# Run by ctest (a TEST_INCLUDE_FILES entry of app_tests): registers the tests of one test program,
# each with the label of the file that defines it. The program lists its tests with their files
# (--gtest_list_tests --gtest_output=json); CMake's own GoogleTest discovery then adds the tests of
# each label, under the names and with the properties gtest_discover_tests gives them. The list is
# made again only when the program (or this program's include file) is newer than it.
#
# Set by the include file: QC_TEST_PROGRAM, QC_TEST_NAME, QC_TEST_WORKING_DIR, QC_TEST_TESTS_FILE,
# QC_TEST_INCLUDE_FILE, QC_TEST_TIMEOUT, QC_TEST_ENVIRONMENT, QC_TEST_DISCOVERY_SCRIPT (CMake's
# GoogleTestAddTests.cmake) and QC_TEST_LABEL_<file> for each source file.

# ctest includes this file with no policies set: the ones of this CMake, within this file.
cmake_policy(PUSH)
cmake_policy(VERSION ${CMAKE_VERSION})

if(NOT EXISTS "${QC_TEST_PROGRAM}")
  add_test(${QC_TEST_NAME}_NOT_BUILT ${QC_TEST_NAME}_NOT_BUILT)
elseif(NOT EXISTS "${QC_TEST_TESTS_FILE}" OR NOT "${QC_TEST_TESTS_FILE}" IS_NEWER_THAN "${QC_TEST_PROGRAM}" OR
   NOT "${QC_TEST_TESTS_FILE}" IS_NEWER_THAN "${QC_TEST_INCLUDE_FILE}")
  set(listing "${QC_TEST_TESTS_FILE}.json")
  execute_process(
    COMMAND "${QC_TEST_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${QC_TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    message(FATAL_ERROR "Error listing the tests of ${QC_TEST_PROGRAM} (${result}):\n${output}")
  endif()
  file(READ "${listing}" json)
  file(REMOVE "${listing}")

  # The full names of the tests of each label, as gtest filters.
  set(labels "")
  string(JSON suites LENGTH "${json}" testsuites)
  if(suites GREATER 0)
    math(EXPR last_suite "${suites} - 1")
    foreach(i RANGE ${last_suite})
      string(JSON suite GET "${json}" testsuites ${i})
      string(JSON suite_name GET "${suite}" name)
      string(JSON tests LENGTH "${suite}" testsuite)
      if(tests EQUAL 0)
        continue()
      endif()
      math(EXPR last_test "${tests} - 1")
      foreach(j RANGE ${last_test})
        string(JSON test_name GET "${suite}" testsuite ${j} name)
        string(JSON test_file GET "${suite}" testsuite ${j} file)
        # A test from a file that is not one of the program's own (none are now) counts as unit.
        set(label "${QC_TEST_LABEL_${test_file}}")
        if(NOT label)
          set(label unit)
        endif()
        if(NOT label IN_LIST labels)
          list(APPEND labels ${label})
          set(filter_${label} "")
        endif()
        string(APPEND filter_${label} ":${suite_name}.${test_name}")
      endforeach()
    endforeach()
  endif()

  include("${QC_TEST_DISCOVERY_SCRIPT}")
  file(WRITE "${QC_TEST_TESTS_FILE}.new" "")
  foreach(label IN LISTS labels)
    string(SUBSTRING "${filter_${label}}" 1 -1 filter)
    set(part "${QC_TEST_TESTS_FILE}.${label}")
    # Each part is written anew, never appended to an earlier one.
    set(flush_tests_MODE WRITE)
    gtest_discover_tests_impl(
      TEST_EXECUTABLE "${QC_TEST_PROGRAM}"
      TEST_WORKING_DIR "${QC_TEST_WORKING_DIR}"
      TEST_FILTER "${filter}"
      TEST_LIST ${QC_TEST_NAME}_${label}_TESTS
      CTEST_FILE "${part}"
      TEST_DISCOVERY_TIMEOUT 60
      TEST_PROPERTIES LABELS ${label} TIMEOUT ${QC_TEST_TIMEOUT} ENVIRONMENT "${QC_TEST_ENVIRONMENT}")
    file(READ "${part}" tests)
    file(APPEND "${QC_TEST_TESTS_FILE}.new" "${tests}")
    file(REMOVE "${part}")
  endforeach()
  file(RENAME "${QC_TEST_TESTS_FILE}.new" "${QC_TEST_TESTS_FILE}")
endif()
if(EXISTS "${QC_TEST_PROGRAM}")
  include("${QC_TEST_TESTS_FILE}")
endif()
cmake_policy(POP)
