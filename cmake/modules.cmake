# Settings every library and test executable shares: warnings, precompiled
# headers and the linker. A new module folder gets them through vtn_library.

option(VTN_WERROR "Treat warnings as errors (on in the dev preset and CI)" OFF)
option(VTN_UNITY "Compile each library and test executable in batches of source files (unity build)" ON)
set(VTN_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
set(VTN_TEST_GROUP 10 CACHE STRING "Test cases per CTest test, each group one process; 1 registers every case on its own")
option(VTN_PCH "Precompile the heavy standard and third-party headers for the test executables" ON)
option(VTN_PCH_LIBRARIES "Also give the module libraries a precompiled header" OFF)
set(VTN_LINKER auto CACHE STRING "Linker passed as -fuse-ld: auto (mold, else lld, else the compiler's default), or a name")

# Designated initializers that leave defaulted members out are intended.
# g++ 12 at -O2 flags coroutine frames' operator delete as mismatched (a false positive).
set(VTN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(VTN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unit's own types reach the coroutine frames of another file's templates
  # once both are included in one batch; that is not a linkage fault there.
  list(APPEND VTN_WARNINGS -Wno-subobject-linkage)
endif()
if(VTN_WERROR)
  # Also makes a precompiled header that cannot be used (-Winvalid-pch) an error.
  list(APPEND VTN_WARNINGS -Werror)
endif()

# Linking the sanitized test executables with GNU ld takes most of an
# incremental build; mold and lld do it in a fraction of the time.
include(CheckLinkerFlag)
if(VTN_LINKER STREQUAL "auto")
  foreach(_ld mold lld)
    check_linker_flag(CXX -fuse-ld=${_ld} VTN_HAVE_LD_${_ld})
    if(VTN_HAVE_LD_${_ld})
      add_link_options(-fuse-ld=${_ld})
      message(STATUS "Linker: ${_ld}")
      break()
    endif()
  endforeach()
elseif(VTN_LINKER)
  add_link_options(-fuse-ld=${VTN_LINKER})
endif()

# A sanitized position-independent test executable spends about 40% of its
# start (0.45 s of CPU, paid by every test case ctest runs) applying millions of
# relocations to the sanitizers' data; a fixed-address one has none to apply.
if(VTN_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Thin archives list their objects instead of copying them: the libraries are
# only linked inside this build tree, never installed.
if(CMAKE_AR MATCHES "(^|/)(gcc-)?ar$")
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Headers that most translation units include and that never change with our
# code. Beast stays out: only the net module's files may see it.
set(VTN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <source_location> <span> <sstream> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(VTN_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# The headers are precompiled once per build and reused by every test
# executable. Measured with g++ 12 under the sanitizers, giving the libraries
# one too (VTN_PCH_LIBRARIES) made their small units 2-3 s slower (what the
# headers instantiate is compiled into each unit) and their large ones no
# faster; test units, which all parse GoogleTest, gain 5-10%. Reuse needs the
# same compile options and definitions as the consumer: the same global flags
# and the same third-party targets give them. Asio comes from vtn_asio (defined
# with fennimar_utils), which sets its compile-once definitions.
if(VTN_PCH)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Lets ccache's preprocessor mode see which precompiled header a unit used.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
  set(_empty ${CMAKE_BINARY_DIR}/generated/vtn_pch.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "// Carries the precompiled header that the libraries and tests reuse.\n")
  endif()
  set(_pch_deps vtn_asio Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads)
  if(VTN_PCH_LIBRARIES)
    add_library(vtn_pch OBJECT ${_empty})
    target_compile_options(vtn_pch PRIVATE ${VTN_WARNINGS})
    target_link_libraries(vtn_pch PRIVATE ${_pch_deps})
    target_precompile_headers(vtn_pch PRIVATE ${VTN_PCH_HEADERS})
  endif()
  if(VTN_BUILD_TESTS OR VTN_BUILD_BENCH)
    add_library(vtn_pch_test OBJECT ${_empty})
    target_compile_options(vtn_pch_test PRIVATE ${VTN_WARNINGS})
    target_link_libraries(vtn_pch_test PRIVATE ${_pch_deps} GTest::gmock GTest::gtest)
    target_precompile_headers(vtn_pch_test PRIVATE ${VTN_PCH_HEADERS} ${VTN_PCH_TEST_HEADERS})
  endif()
endif()

# Gives TARGET the precompiled header: the test one with TEST.
function(vtn_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT VTN_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM vtn_pch_test)
  elseif(VTN_PCH_LIBRARIES)
    target_precompile_headers(${target} REUSE_FROM vtn_pch)
  endif()
endfunction()

# Batches of sources compiled as one unit parse the shared headers and emit
# the shared template instantiations once per batch instead of once per file.
function(vtn_use_unity target)
  if(VTN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VTN_UNITY_BATCH})
  endif()
endfunction()

# Registers a GoogleTest executable with CTest once it is linked: its cases in
# groups of VTN_TEST_GROUP, each group one process (see test_groups.cmake).
function(vtn_add_gtest target label)
  if(VTN_TEST_GROUP GREATER 1)
    set(_timeout 900)
  else()
    set(_timeout 300)
  endif()
  set(_tests ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D EXECUTABLE=$<TARGET_FILE:${target}>
      -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}
      -D CTEST_FILE=${_tests}
      -D NAME=${target}
      -D GROUP_SIZE=${VTN_TEST_GROUP}
      -D LABEL=${label}
      -D TIMEOUT=${_timeout}
      -D ENVIRONMENT=LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp
      -P ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake
    VERBATIM)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${_include}
    "if(EXISTS [==[${_tests}]==])\n"
    "  include([==[${_tests}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

# One static library per module folder: every *.cpp in DIR except *_test.cpp.
# UNITY_SKIP names files compiled on their own (their file-local names clash
# with a neighbour's, or they carry a library's one-time implementation).
# Its *_test.cpp files form one test executable, registered with CTest under LABEL.
function(vtn_library name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS;TEST_DEPS;INCLUDE;EXCLUDE;EXTRA_DIRS;UNITY_SKIP" ${ARGN})
  set(_globs ${ARG_DIR}/*.cpp)
  foreach(d ${ARG_EXTRA_DIRS})
    list(APPEND _globs ${d}/*.cpp)
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${_globs})
  set(_src)
  set(_tests)
  foreach(f ${_all})
    get_filename_component(_name ${f} NAME)
    if(_name IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(_name IN_LIST ARG_UNITY_SKIP)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(NOT _src)
    return()
  endif()
  add_library(${name} STATIC ${_src})
  vtn_use_unity(${name})
  target_compile_options(${name} PRIVATE ${VTN_WARNINGS})
  vtn_use_pch(${name})
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(VTN_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    vtn_use_unity(${name}_test)
    target_compile_options(${name}_test PRIVATE ${VTN_WARNINGS})
    vtn_use_pch(${name}_test TEST)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} vtn_test_support GTest::gmock GTest::gtest_main)
    if(NOT ARG_LABEL)
      set(ARG_LABEL ${name})
    endif()
    vtn_add_gtest(${name}_test ${ARG_LABEL})
  endif()
endfunction()
