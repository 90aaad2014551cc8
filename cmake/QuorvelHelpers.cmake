include(GoogleTest)

# Warnings for the project's own targets only; third-party headers come in as SYSTEM.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
endfunction()

# quorvel_library(name SOURCES ... LIBS ...): a static library of one subsystem.
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  quorvel_warnings(${name})
endfunction()

# quorvel_test(name SOURCES ... LIBS ... LABELS ... [DISPLAY]): a GoogleTest binary whose cases
# are registered one by one with CTest. Tests without DISPLAY run Qt offscreen; DISPLAY tests need
# the X server that scripts/test starts.
function(quorvel_test name)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  quorvel_warnings(${name})
  set(labels ${ARG_LABELS})
  # No session bus. Without an address, Qt's first D-Bus use (the accessibility bridge, the tray's
  # status-notifier check) makes libdbus fork the threaded process to run dbus-launch; the child allocates
  # before it execs, and under the sanitizers' allocators it can hang on a lock another thread held at the
  # fork, leaving the GUI thread waiting for the bus for ever. The tray tests want the X tray host, too,
  # not a desktop's status-notifier one.
  set(env "QUORVEL_RESOURCES=${QUORVEL_RESOURCES_DIR}" "QUORVEL_MEDIA=${CMAKE_SOURCE_DIR}/.media"
          "QUORVEL_ARTIFACTS=${CMAKE_SOURCE_DIR}/artifacts" "DBUS_SESSION_BUS_ADDRESS=disabled:" ${ARG_ENV})
  if(ARG_DISPLAY)
    list(APPEND labels display)
  else()
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(QUORVEL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")  # instrumented code runs several times slower
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS NO_PRETTY_VALUES)
  # gtest_discover_tests flattens list-valued properties, so labels and environment are set by a file
  # that CTest includes after the discovered tests.
  set(extra "")
  if(ARG_DISPLAY)
    # One X server is shared: tests that use focus, the pointer or the keymap must not overlap, and
    # those that watch on-screen timing must not compete with the heavy model tests for the CPU.
    set(extra "RUN_SERIAL TRUE")
  endif()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${env}\" TIMEOUT ${ARG_TIMEOUT} ${extra})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()

# quorvel_benchmark(name SOURCES ... LIBS ...): a Google Benchmark binary, run by scripts/bench.
function(quorvel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  quorvel_warnings(${name})
endfunction()

# QUORVEL_SUBSYSTEMS (a list, empty by default) limits a build to some directories, for working on one
# subsystem while others are unfinished. The platform core is always built; its backend folders (x11,
# audio, capture, vision, ...) are named like subsystems.
set(QUORVEL_SUBSYSTEMS "" CACHE STRING "Only build these subsystem directories (empty: all)")

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt, in name order,
# so each subsystem owns its own build file.
macro(quorvel_add_subdirectories)
  file(GLOB _children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT _children)
  foreach(_child IN LISTS _children)
    get_filename_component(_dir "${_child}" DIRECTORY)
    if(QUORVEL_SUBSYSTEMS AND NOT _dir IN_LIST QUORVEL_SUBSYSTEMS AND NOT _dir STREQUAL "platform")
      continue()
    endif()
    add_subdirectory("${_dir}")
  endforeach()
endmacro()
