# Whole-build sanitizer modes, each in its own build folder (see the README): every library gets the same
# instrumentation, so a race or an overflow inside the product's code is seen wherever it happens.

if(KELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVO_FUZZ needs clang (CXX=clang++-16); libFuzzer is not part of GCC")
  endif()
  # libstdc++ 12 hides <expected> behind a __cpp_concepts value that clang 16 does not announce although it
  # implements what the header uses.
  # -O1 with line tables is what fuzzing needs (readable stacks, quick builds); the product build keeps -O2.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -O1 -gline-tables-only
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(KELVO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(KELVO_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()

if(KELVO_TSAN)
  # The instrumentation makes GCC 12 warn of optionals it cannot see initialised, which they are; the plain
  # build keeps that warning.
  # Line tables are enough for the race reports' stacks, and build much faster than full debug information.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized -O1 -g1)
  add_link_options(-fsanitize=thread)
  set(KELVO_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()

# kelvo_tsan_tests(FOLDER...): the target kelvo_tsan_tests builds the unit-test programs of these test folders
# and nothing else; scripts/run-tsan runs the programs listed in tsan-tests.txt. (Integration programs need every
# program of the product built, which would double the time of CI.)
function(kelvo_tsan_tests)
  set(programs "")
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" stem "${folder}")
    if(TARGET test_${stem})
      list(APPEND programs test_${stem})
    endif()
  endforeach()
  add_custom_target(kelvo_tsan_tests)
  add_dependencies(kelvo_tsan_tests ${programs})
  list(TRANSFORM programs REPLACE "(.+)" "$<TARGET_FILE:\\1>")
  list(JOIN programs "\n" lines)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/tsan-tests.txt" CONTENT "${lines}\n")
endfunction()
