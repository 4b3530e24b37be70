# Run as a script after a test executable is linked: lists its test cases and
# writes CTEST_FILE, which registers them with CTest in groups of about
# GROUP_SIZE cases, each group one process (--gtest_filter). A sanitized test
# process costs about a second of CPU before its first case runs; per case,
# that was most of the test run. Cases are dealt round-robin so that one
# suite's slow cases land in different groups. GROUP_SIZE 1 registers every
# case on its own, under its own name.
#
# Inputs: EXECUTABLE, WORKING_DIRECTORY, CTEST_FILE, NAME, GROUP_SIZE, LABEL,
# TIMEOUT, ENVIRONMENT (one NAME=VALUE).

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_error
  RESULT_VARIABLE listing_result
  TIMEOUT 120)
if(NOT listing_result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${listing_result}):\n${listing}${listing_error}")
endif()

# A suite line starts in column one ("Suite." or "Prefix/Suite/0.  # TypeParam = ...");
# its cases follow, indented by two spaces ("  Case" or "  Case/3  # GetParam() = ...").
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")
    if(suite AND NOT suite MATCHES "(^|/)DISABLED_" AND NOT case MATCHES "^DISABLED_")
      list(APPEND cases "${suite}${case}")
    endif()
  elseif(line MATCHES "^([^ ]+\\.)( |$)")
    set(suite "${CMAKE_MATCH_1}")
  else()
    set(suite "")
  endif()
endforeach()

list(LENGTH cases count)
if(GROUP_SIZE LESS 1)
  set(GROUP_SIZE 1)
endif()
math(EXPR groups "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")

# A case on its own that skips counts as skipped; a group counts as passed
# when none of its cases failed (a pattern that marked it skipped would also
# hide a failure next to a skip).
set(skip "")
if(GROUP_SIZE EQUAL 1)
  set(skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
endif()
set(script "")
macro(register test_name filter)
  string(APPEND script
    "add_test([==[${test_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT} ENVIRONMENT [==[${ENVIRONMENT}]==]${skip})\n")
endmacro()

if(groups GREATER 0 AND GROUP_SIZE EQUAL 1)
  foreach(case IN LISTS cases)
    register("${case}" "${case}")
  endforeach()
elseif(groups GREATER 0)
  math(EXPR last "${groups} - 1")
  foreach(group RANGE ${last})
    set(filter "")
    set(index ${group})
    while(index LESS count)
      list(GET cases ${index} case)
      if(filter)
        string(APPEND filter ":")
      endif()
      string(APPEND filter "${case}")
      math(EXPR index "${index} + ${groups}")
    endwhile()
    math(EXPR number "${group} + 1")
    register("${NAME}:${number}/${groups}" "${filter}")
  endforeach()
endif()
file(WRITE "${CTEST_FILE}" "${script}")
