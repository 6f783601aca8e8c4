# Whole-build sanitizer modes, each in its own build folder (see the README): every library gets the same
# instrumentation, so a race or an overflow inside the product's code is seen wherever it happens.

if(KELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVO_FUZZ needs clang (CXX=clang++-16); libFuzzer is not part of GCC")
  endif()
  # -O1 with line tables is what fuzzing needs (readable stacks, quick builds); the product build keeps -O2.
  add_compile_options(-O1 -gline-tables-only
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

# kelvo_tsan_tests(FOLDER_OR_FILE... [FILTER FOLDER GTEST_FILTER]...): the target kelvo_tsan_tests builds the
# unit-test programs of these test folders and nothing else; scripts/run-tsan runs the programs listed in
# tsan-tests.txt. (Integration programs need every program of the product built, which would double the time of
# CI.) Where only some test files of a folder start threads, the files are named instead (tests/FOLDER/NAME_test.cpp,
# without tests/): they make one program, tsan_FOLDER, that links the folder's library alone, integration tests
# among them. FILTER runs only the tests of FOLDER's program that GTEST_FILTER names, where the others would add
# minutes under the sanitizer and no thread of their own.
function(kelvo_tsan_tests)
  set(programs "")
  set(file_folders "")
  set(arguments ${ARGN})
  while(arguments)
    list(POP_FRONT arguments argument)
    if(argument STREQUAL "FILTER")
      list(POP_FRONT arguments folder filter)
      string(REPLACE "/" "_" stem "${folder}")
      set(filter_of_${stem} "${filter}")
      continue()
    endif()
    if(argument MATCHES "\\.cpp$")
      if(NOT EXISTS "${PROJECT_SOURCE_DIR}/tests/${argument}")
        message(FATAL_ERROR "kelvo_tsan_tests: tests/${argument} does not exist")
      endif()
      get_filename_component(folder "${argument}" DIRECTORY)
      string(REPLACE "/" "_" stem "${folder}")
      list(APPEND file_folders ${stem})
      list(APPEND files_of_${stem} "${PROJECT_SOURCE_DIR}/tests/${argument}")
      continue()
    endif()
    string(REPLACE "/" "_" stem "${argument}")
    if(TARGET test_${stem})
      list(APPEND programs test_${stem})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES file_folders)
  foreach(stem ${file_folders})
    add_executable(tsan_${stem} ${files_of_${stem}})
    target_link_libraries(tsan_${stem} PRIVATE kelvo_${stem} kelvo_test_support GTest::gtest_main)
    kelvo_test_defaults(tsan_${stem})
    list(APPEND programs tsan_${stem})
  endforeach()
  add_custom_target(kelvo_tsan_tests)
  add_dependencies(kelvo_tsan_tests ${programs})
  set(lines "")
  foreach(program ${programs})
    string(REGEX REPLACE "^(test|tsan)_" "" stem "${program}")
    list(APPEND lines "$<TARGET_FILE:${program}> ${filter_of_${stem}}")
  endforeach()
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/tsan-tests.txt" CONTENT "${content}\n")
endfunction()
