# One library per subsystem folder: every .cpp beside the CMakeLists.txt that is
# not a test or a fuzz target goes into the library, every *_test.cpp into one GoogleTest
# program registered with CTest and labelled by the folder's name.
#
# SUBDIRS: subfolders whose files count as the folder's own (the platform layer keeps each
# family's sources, tests and fuzz targets in a subfolder of its own, all in one library).
#
# ThreadSanitizer: test files listed after TSAN_TESTS (paths from the folder) also run in
# the ThreadSanitizer build of `./dev test`. In that build (VEMTO_TSAN) they form a program of
# their own, <name>_tsan_tests, labelled `tsan` beside the folder's label; `./dev test` runs
# `ctest -L tsan` there. List a test file whose code shares memory between threads.
#
# Fuzzing: every *_fuzz.cpp defines LLVMFuzzerTestOneInput; with VEMTO_FUZZ each becomes a
# libFuzzer program of its file's name in <build>/fuzz/, linked with the library; `./dev fuzz`
# builds and runs them.
function(vemto_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TSAN_TESTS;SUBDIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub ${ARG_SUBDIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
      message(FATAL_ERROR "${name}: SUBDIRS names ${sub}, which is no folder here")
    endif()
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE src_globs)
  list(TRANSFORM dirs APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  list(TRANSFORM dirs APPEND /*_fuzz.cpp OUTPUT_VARIABLE fuzz_globs)
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${fuzz_globs})
  if(tests OR fuzzers)
    list(REMOVE_ITEM srcs ${tests} ${fuzzers})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(VEMTO_TESTS AND tests)
    set(tsan_tests)
    foreach(file ${ARG_TSAN_TESTS})
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      if(NOT path IN_LIST tests)
        message(FATAL_ERROR "${name}: TSAN_TESTS names ${file}, which is no *_test.cpp of this library")
      endif()
      list(APPEND tsan_tests ${path})
    endforeach()
    if(VEMTO_TSAN AND tsan_tests)
      list(REMOVE_ITEM tests ${tsan_tests})
      vemto_test_program(${name}_tsan_tests ${name} "${name};tsan" "${ARG_TEST_DEPS}" ${tsan_tests})
    endif()
    if(tests)
      vemto_test_program(${name}_tests ${name} "${name}" "${ARG_TEST_DEPS}" ${tests})
    endif()
  endif()

  if(VEMTO_FUZZ)
    foreach(src ${fuzzers})
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_link_libraries(${stem} PRIVATE ${name})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endforeach()
  endif()
endfunction()

function(vemto_test_program target library labels deps)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${library} ${deps} GTest::gmock GTest::gtest_main)
  vemto_discover_tests(${target} "${labels}" TIMEOUT 300)
endfunction()

# A test program's tests, found when CTest runs, with the labels (a list) and the other test
# properties given after them. Labels are set by a script of their own that CTest runs after the
# discovery: the discovery script would split a list of them into separate properties.
function(vemto_discover_tests target labels)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# The tests of a program (those whose names match the pattern, when one is given) hold the named
# lock while they run: CTest runs no two holders at once. For tests that share something of the
# whole machine, such as a process name that every process check sees.
function(vemto_lock_tests target lock)
  set(pattern "${ARGN}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_lock.cmake)
  file(WRITE ${script}
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(\"${pattern}\" STREQUAL \"\" OR test MATCHES \"${pattern}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK \"${lock}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Test programs that run the stand-in filter service (a process of its own, built by the location
# folder) and the tests' systemctl stand-in: they get both paths and are built after the stand-in.
function(vemto_use_filter_service_standin)
  foreach(t ${ARGN})
    if(TARGET ${t} AND TARGET filter_service_standin)
      add_dependencies(${t} filter_service_standin)
      target_compile_definitions(${t} PRIVATE
        VEMTO_FILTER_SERVICE_STANDIN="$<TARGET_FILE:filter_service_standin>"
        VEMTO_SYSTEMCTL_STANDIN="${CMAKE_SOURCE_DIR}/tests/integration/systemctl_standin.sh")
    endif()
  endforeach()
endfunction()
