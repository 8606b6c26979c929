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

# qv_test(NAME SOURCES ... [LIBRARIES ...] [LABEL unit|e2e])
# A test program: the shared main (tests/support/test_main.cpp), GoogleTest
# and the standard headers precompiled once for all programs, and the exit
# status 77 of a program whose tests were skipped for want of what they need
# (qvtest/require.h) reported by CTest as skipped.
function(qv_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} qv_test_main)
  target_precompile_headers(${name} REUSE_FROM qv_test_main)
  # An optimised build inlines the standard library into the tests' fixed
  # buffers, where GCC's flow warnings see bounds that are never reached;
  # they stay warnings there (the Debug build that runs the tests keeps them
  # errors).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds -Wno-error=format-truncation
      -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow -Wno-error=stringop-truncation>)
  endif()
  if(QV_TEST_LAUNCHER)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QV_TEST_LAUNCHER}")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} SKIP_RETURN_CODE 77)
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

# qv_glob_tests(LIBRARIES ...): one test executable per *_test.cpp in this folder,
# named after the file. Tests whose name ends in _e2e_test are labelled e2e.
function(qv_glob_tests)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    string(REPLACE "/" "_" prefix "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" rel "${rel}")
    set(label unit)
    if(stem MATCHES "_e2e_test$")
      set(label e2e)
    endif()
    qv_test(${rel}_${stem} SOURCES ${src} LIBRARIES ${ARG_LIBRARIES} LABEL ${label})
  endforeach()
endfunction()
