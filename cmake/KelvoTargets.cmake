# Helpers that keep the per-folder targets uniform: one library per subsystem folder, one test
# program per test folder, shared warnings, sanitizers, unity batches and one precompiled header per flag set.

set(KELVO_ALL_LIBRARIES "" CACHE INTERNAL "")
set(KELVO_PCH_HEADER "${PROJECT_SOURCE_DIR}/src/support/precompiled.h")
set(KELVO_TEST_PCH_HEADER "${PROJECT_SOURCE_DIR}/tests/support/test_precompiled.h")

# Unity batches: the sources of a target are compiled a few at a time in one translation unit, so the heavy
# headers and the templates they instantiate (nlohmann::json above all) are compiled once per batch instead of
# once per file. Turn it off to compile one file at a time (clearer errors, finer incremental builds).
option(KELVO_UNITY "Compile each target's sources in unity batches" ON)
set(KELVO_UNITY_BATCH 24 CACHE STRING "Sources per unity batch")

# The fastest linker Debian has, when it is installed (scripts/debian-packages.txt installs mold).
find_program(KELVO_MOLD mold)
if(KELVO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

function(kelvo_warnings_and_sanitizers target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KELVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KELVO_UNITY} UNITY_BUILD_BATCH_SIZE ${KELVO_UNITY_BATCH})
  if(KELVO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # NB: In a batch every source but the first is an included file, which GCC takes for a header and then warns
    # of file-local types in classes; in a source file that is what they are for.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Debug information: line tables (-g1) by default, so every backtrace, in gdb or a sanitizer report, names files,
# lines and functions; full information (variables and types) costs half as much compile time again and is an
# option for a debugging session.
option(KELVO_FULL_DEBUG_INFO "Full debug information (variables and types) instead of line tables" OFF)
if(KELVO_FULL_DEBUG_INFO)
  set(KELVO_DEBUG_INFO_FLAG -g)
else()
  set(KELVO_DEBUG_INFO_FLAG -g1)
endif()

function(kelvo_target_defaults target)
  kelvo_warnings_and_sanitizers(${target})
  if(NOT KELVO_FUZZ)
    target_compile_options(${target} PRIVATE ${KELVO_DEBUG_INFO_FLAG})
  endif()
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  if(TARGET kelvo_pch_base AND NOT target STREQUAL "kelvo_pch_base")
    target_precompile_headers(${target} REUSE_FROM kelvo_pch_base)
  endif()
endfunction()

# The precompiled header is built once and reused by every target with the same flags.
add_library(kelvo_pch_base STATIC "${PROJECT_SOURCE_DIR}/src/support/precompiled.cpp")
kelvo_target_defaults(kelvo_pch_base)
target_link_libraries(kelvo_pch_base PUBLIC nlohmann_json::nlohmann_json)
target_precompile_headers(kelvo_pch_base PRIVATE "${KELVO_PCH_HEADER}")

# kelvo_library(NAME DIR [RECURSE] DEPS ...): every .cpp directly in DIR (with RECURSE: in DIR and all its
# sub-folders) except main.cpp and other platforms' files.
function(kelvo_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
  endif()
  list(FILTER sources EXCLUDE REGEX "/(main|precompiled)\\.cpp$|_(windows|macos)\\.cpp$")
  set(target kelvo_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    kelvo_target_defaults(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set(KELVO_ALL_LIBRARIES ${KELVO_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

function(kelvo_link_everything name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${KELVO_ALL_LIBRARIES})
endfunction()

# Test code is not optimised (-O0): the product code it drives is the optimised library, and the test files, all
# gtest macros and JSON literals, compile in half the time. gdb steps through a failing test line by line.
function(kelvo_test_defaults target)
  kelvo_warnings_and_sanitizers(${target})
  target_compile_options(${target} PRIVATE -O0 ${KELVO_DEBUG_INFO_FLAG})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  if(NOT target STREQUAL "kelvo_test_pch_base")
    target_precompile_headers(${target} REUSE_FROM kelvo_test_pch_base)
  endif()
endfunction()

# The test programs' precompiled header (gtest, gmock and the product's heavy headers) and the shared test
# helpers of tests/support, each compiled once for every test program.
function(kelvo_test_support)
  add_library(kelvo_test_pch_base STATIC "${PROJECT_SOURCE_DIR}/tests/support/test_precompiled.cpp")
  kelvo_test_defaults(kelvo_test_pch_base)
  target_link_libraries(kelvo_test_pch_base PUBLIC nlohmann_json::nlohmann_json)
  target_precompile_headers(kelvo_test_pch_base PRIVATE "${KELVO_TEST_PCH_HEADER}")

  file(GLOB helpers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$|/test_precompiled\\.cpp$|/own_test_home\\.cpp$")
  add_library(kelvo_test_support STATIC ${helpers})
  kelvo_test_defaults(kelvo_test_support)
  target_link_libraries(kelvo_test_support PUBLIC nlohmann_json::nlohmann_json GTest::gtest)
  # Linked as an object into every test program, since a static library's unreferenced object would be dropped.
  add_library(kelvo_own_test_home OBJECT "${PROJECT_SOURCE_DIR}/tests/support/own_test_home.cpp")
  kelvo_test_defaults(kelvo_own_test_home)
endfunction()

# One unit-test program and one integration-test program per folder under tests/:
# *_test.cpp are unit tests, *_integration_test.cpp integration tests, *_gui_test.cpp GUI tests.
# A unit-test program links only the library of its folder (tests/gateway/client -> kelvo_gateway_client),
# so one subsystem's broken build does not stop the others' tests; integration and GUI tests link
# everything and need the programs built.
function(kelvo_test_program name label library sources)
  add_executable(${name} ${sources})
  if(label STREQUAL "unit" AND TARGET ${library})
    target_link_libraries(${name} PRIVATE ${library})
  else()
    target_link_libraries(${name} PRIVATE kelvo_all)
    add_dependencies(${name} kelvo kelvo-gateway-keeper actuator kelvo-invoke kelvo-identity-probe kelvo-http-probe kelvo-package-probe)
  endif()
  target_link_libraries(${name} PRIVATE kelvo_test_support kelvo_own_test_home GTest::gtest_main)
  kelvo_test_defaults(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
endfunction()

function(kelvo_test_folders)
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/*_test.cpp")
  set(folders "")
  foreach(file ${all_tests})
    get_filename_component(folder "${file}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/tests" "${folder}")
    string(REPLACE "/" "_" stem "${relative}")
    # tests/support is the shared test library, so the tests of src/support live in tests/support_units.
    set(library kelvo_${stem})
    if(relative STREQUAL "support_units")
      set(library kelvo_support)
    endif()
    file(GLOB files CONFIGURE_DEPENDS "${folder}/*_test.cpp")
    set(unit ${files})
    list(FILTER unit EXCLUDE REGEX "_(integration|gui)_test\\.cpp$")
    set(integration ${files})
    list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
    set(gui ${files})
    list(FILTER gui INCLUDE REGEX "_gui_test\\.cpp$")
    if(unit)
      kelvo_test_program(test_${stem} unit ${library} "${unit}")
    endif()
    if(integration)
      kelvo_test_program(itest_${stem} integration ${library} "${integration}")
    endif()
    if(gui)
      kelvo_test_program(guitest_${stem} gui ${library} "${gui}")
    endif()
  endforeach()
endfunction()
