# Small helpers shared by every folder of the build.

# Flags of the whole build: sanitizers (native only), Windows target settings, static runtime.
macro(kestrin_setup_toolchain)
  if(KESTRIN_SANITIZE)
    if(WIN32)
      message(FATAL_ERROR "KESTRIN_SANITIZE is for the native preset only")
    endif()
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(WIN32)
    add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                            WINVER=0x0A00)
    # Everything is linked in: Update.exe must run with no MinGW DLL beside it.
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
endmacro()

# Reproducible builds: the same commit built in any folder, at any time, gives byte-identical
# programs (scripts/check-reproducible proves it for the shipped ones). Every flag that serves
# this lives here.
# - The source and build folders never reach an object file (__FILE__, debug information): both
#   are mapped to relative paths.
# - The PE linker writes no link time into the header (its TimeDateStamp stays 0).
# Resources (windres) and the static archives (binutils' default deterministic mode) carry no
# time stamp of their own; SOURCE_DATE_EPOCH, which scripts/package sets, pins __DATE__ and
# __TIME__ should they ever be used.
macro(kestrin_reproducible_build)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endmacro()

# GoogleTest from the Debian sources, built with the same compiler and toolchain flags as the rest
# but without our warning flags: call it before they are added (root CMakeLists.txt).
macro(kestrin_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# kestrin_test(<name> SOURCES <file>... [LIBS <lib>...] [TIMEOUT <s>] [SERIAL]
#              [FIXTURE <fixture>])
# A GoogleTest program whose cases become CTest tests. In the windows build they run under Wine
# through the cross-compiling emulator and are labelled "windows"; natively they are labelled
# "native". FIXTURE names the CTest fixture (for instance the test FTP servers) the cases need; it
# is one name, since discovered tests take their properties as a flat list. A fixture that needs
# another says so on its own setup test (FIXTURES_REQUIRED).
function(kestrin_test name)
  cmake_parse_arguments(arg "SERIAL" "TIMEOUT;FIXTURE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  if(WIN32)
    set(platform windows)
  else()
    set(platform native)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(properties LABELS ${platform} TIMEOUT ${arg_TIMEOUT})
  if(arg_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(arg_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED ${arg_FIXTURE})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${platform}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()

# kestrin_test_lock(<lock> <Suite.Case>...): the named cases of this folder's test programs hold
# <lock>, so that CTest never runs two of them at once, the rest of their programs running side by
# side as before. For cases of different programs that must meet one server which cannot be given
# twice (the one server on [::1]:21); scripts/check-addresses counts cases that hold one lock as
# never side by side. The discovered tests exist only when CTest reads the folder's test files, so
# the properties are set there, after the discovery (TEST_INCLUDE_FILES keeps the order).
function(kestrin_test_lock lock)
  if(WIN32)
    set(platform windows)
  else()
    set(platform native)
  endif()
  # The names CTest gives value-parameterised cases ("native.Rows/Suite.Case/Row  # GetParam()
  # = ...") are matched by what is named here ("Suite.Case/Row"): the discovery's lists of test
  # names (the <program>_TESTS variables) are read, and a named case that matches no test fails
  # the run, so that a lock never silently holds nothing.
  string(REPLACE ";" " " cases "${ARGN}")
  set(content [=[
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
set(_kestrin_lock_cases @cases@)
set(_kestrin_lock_found "")
get_cmake_property(_kestrin_variables VARIABLES)
foreach(_kestrin_variable IN LISTS _kestrin_variables)
  if(NOT _kestrin_variable MATCHES "_TESTS$")
    continue()
  endif()
  foreach(_kestrin_test IN LISTS ${_kestrin_variable})
    string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" _kestrin_case "${_kestrin_test}")
    string(REGEX REPLACE "^@platform@\\.([^/.]+/)?" "" _kestrin_case "${_kestrin_case}")
    if(_kestrin_case IN_LIST _kestrin_lock_cases)
      set_tests_properties("${_kestrin_test}" PROPERTIES RESOURCE_LOCK @lock@)
      list(APPEND _kestrin_lock_found "${_kestrin_case}")
    endif()
  endforeach()
endforeach()
foreach(_kestrin_case IN LISTS _kestrin_lock_cases)
  if(NOT _kestrin_case IN_LIST _kestrin_lock_found)
    add_test("@platform@.lock-@lock@-names-no-test:${_kestrin_case}" false)
  endif()
endforeach()
cmake_policy(POP)
]=])
  string(CONFIGURE "${content}" content @ONLY)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/kestrin_test_lock_${lock}.cmake)
  file(WRITE ${file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
