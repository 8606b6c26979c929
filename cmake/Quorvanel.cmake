# Helpers shared by every folder.

# qv_add_subdirectories(a b c): add each child folder that has a CMakeLists.txt.
function(qv_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qv_kernel_module(NAME SOURCES ... EXPORTS file.map [LIBRARIES ...])
# A kernel-side shared object (a driver that simhost loads). Symbols are hidden
# except those the version script names, so two drivers carrying their own build
# of the same portable library each bind to their own copy.
function(qv_kernel_module name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  # Drivers land beside simhost, which loads a service's ".sys" image from there.
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON
                                           LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/sim/simhost)
  target_compile_options(${name} PRIVATE -fno-exceptions)
  if(ARG_EXPORTS)
    get_filename_component(map ${ARG_EXPORTS} ABSOLUTE)
    target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
endfunction()

# qv_kernel_library(NAME SOURCES ...): portable kernel-side code compiled into
# the drivers that carry it (a static library built position-independent).
function(qv_kernel_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE -fno-exceptions)
endfunction()

# _qv_test_compile(TARGET): how every test source is compiled: GoogleTest,
# the shared main's usage requirements and the standard headers precompiled
# once for all programs (tests/support/test_pch.h).
function(_qv_test_compile target)
  target_precompile_headers(${target} REUSE_FROM qv_test_main)
  # An optimised build inlines the standard library into the tests' fixed
  # buffers, where GCC's flow warnings see bounds that are never reached;
  # they stay warnings there (the Debug build that runs the tests keeps them
  # errors).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds -Wno-error=format-truncation
      -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow -Wno-error=stringop-truncation>)
  endif()
  if(QV_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${QV_TEST_LAUNCHER}")
  endif()
endfunction()

# qv_test(NAME SOURCES ... [LIBRARIES ...] [LABEL unit|e2e])
# A test program of its own: the shared main (tests/support/test_main.cpp),
# and the exit status 77 of a program whose tests were skipped for want of
# what they need (qvtest/require.h) reported by CTest as skipped.
function(qv_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} qv_test_main)
  _qv_test_compile(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} SKIP_RETURN_CODE 77)
endfunction()

# qv_test_group(PROGRAM SOURCES ... [LIBRARIES ...] [PREFIX p] [LABEL unit|e2e])
# Many test sources linked into one program, so that a folder of tests costs
# one link, not one per source. Each source keeps a target and a CTest test of
# its own name (PREFIX and the file's stem): the target is an object library,
# on which a folder puts the source's definitions, include folders, libraries
# and dependencies as it would on a program of its own; the test runs the
# program on that source's tests alone (--qv_source), in a process of its own.
function(qv_test_group program)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${program})
  target_link_libraries(${program} PRIVATE ${ARG_LIBRARIES} qv_test_main)
  foreach(src ${ARG_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(file ${src} NAME)
    set(target ${ARG_PREFIX}${stem})
    add_library(${target} OBJECT ${src})
    # Compiled as the program's own sources would be (position-independent
    # executable code), which the precompiled header was built for.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} qv_test_main)
    _qv_test_compile(${target})
    target_link_libraries(${program} PRIVATE ${target})
    # A source whose tests fall in independent groups (each suite with its
    # own machine, say) is run as one CTest test per group, side by side:
    # QV_TEST_PARTS on the source lists each part's name and its gtest filter
    # (set_source_files_properties(FILE PROPERTIES QV_TEST_PARTS
    # "name;Suite.*;other;Suite.Case:Other.*") before qv_glob_tests), and the
    # part's test is the source's name, "_" and the part's.
    get_source_file_property(parts ${src} QV_TEST_PARTS)
    if(parts)
      set(names "")
      while(parts)
        list(POP_FRONT parts part filter)
        add_test(NAME ${target}_${part} COMMAND ${program} --qv_source=${file} --gtest_filter=${filter})
        list(APPEND names ${target}_${part})
      endwhile()
    else()
      add_test(NAME ${target} COMMAND ${program} --qv_source=${file})
      set(names ${target})
    endif()
    set_tests_properties(${names} PROPERTIES LABELS ${ARG_LABEL} SKIP_RETURN_CODE 77)
    set_property(TARGET ${program} APPEND PROPERTY QV_SOURCE_TARGETS ${target})
  endforeach()
  if(QV_TEST_BATCH GREATER 0)
    # Batched once the folder has put its settings on the sources' targets.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _qv_batch_test_group [[${program}]])")
  endif()
endfunction()

# Test sources of a group compiled QV_TEST_BATCH to a file (0: each on its
# own). Most of a test's compile goes to GoogleTest's and the standard
# library's templates and to the headers a folder's tests share, which a batch
# instantiates once.
set(QV_TEST_BATCH 16 CACHE STRING "Test sources of a group compiled together in one file (0: none)")

# _qv_batch_test_group(PROGRAM): the sources of a group whose targets were
# given the same settings (definitions, options, include folders, libraries)
# compile in batches on the first of those targets; the others keep their
# names, dependencies and tests and hand over their source. A source keeps
# file-local names that a neighbour's could clash with in a namespace named
# after the file (with an anonymous one inside); a source that does not mix
# with others at all (it defines macros before its includes) is marked with
# set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its folder and compiles alone.
function(_qv_batch_test_group program)
  get_property(targets TARGET ${program} PROPERTY QV_SOURCE_TARGETS)
  set(keys "")
  foreach(target ${targets})
    get_target_property(src ${target} SOURCES)
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    set(settings "")
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      string(APPEND settings "${property}=${value}\n")
    endforeach()
    string(MD5 key "${settings}")
    list(APPEND keys ${key})
    list(APPEND batch_${key} ${target})
  endforeach()
  list(REMOVE_DUPLICATES keys)
  foreach(key ${keys})
    set(batch ${batch_${key}})
    list(POP_FRONT batch first)
    if(NOT batch)
      continue()
    endif()
    foreach(target ${batch})
      get_target_property(src ${target} SOURCES)
      target_sources(${first} PRIVATE ${src})
      get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
      if(deps)
        add_dependencies(${first} ${deps})
      endif()
      # An object library needs a source; a header compiles to nothing.
      set_target_properties(${target} PROPERTIES SOURCES ${PROJECT_SOURCE_DIR}/tests/support/qvtest/source.h
                                                 LINKER_LANGUAGE CXX)
    endforeach()
    set_target_properties(${first} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${QV_TEST_BATCH})
  endforeach()
endfunction()

# qv_benchmark(NAME SOURCES ... [LIBRARIES ...]): built, never run as a test.
function(qv_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark Threads::Threads)
endfunction()

# qv_glob_tests(LIBRARIES ...): a test per *_test.cpp in this folder, named
# after the folder and the file. The unit tests of the folder share one
# program (qv_test_group, named after the folder with "_tests"); the tests
# whose names end in _e2e_test are labelled e2e and share another (the
# folder's name with "_e2e_tests"), each still run on its own, in a process of
# its own, under its own name. Both are compiled in batches, so each source
# keeps its file-local names in a namespace named after the file.
function(qv_glob_tests)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" rel "${rel}")
  set(unit_tests "")
  set(e2e_tests "")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    if(stem MATCHES "_e2e_test$")
      list(APPEND e2e_tests ${src})
    else()
      list(APPEND unit_tests ${src})
    endif()
  endforeach()
  if(unit_tests)
    qv_test_group(${rel}_tests SOURCES ${unit_tests} LIBRARIES ${ARG_LIBRARIES} PREFIX ${rel}_)
  endif()
  if(e2e_tests)
    qv_test_group(${rel}_e2e_tests SOURCES ${e2e_tests} LIBRARIES ${ARG_LIBRARIES} PREFIX ${rel}_ LABEL e2e)
  endif()
endfunction()
