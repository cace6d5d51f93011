# GoogleTest under wine. Programs that start the viewer or the simulated handset's service each
# own a wine prefix (the service's event, the registry and the viewer's one-copy rule are per
# prefix) and run their cases one at a time in it; different programs run side by side.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include(GoogleTest)

set(VANTRELIX_WINE_ROOT ${CMAKE_BINARY_DIR}/wine CACHE INTERNAL "")
# Every test program runs under wine through wine-test.sh, discovery included (ctest runs that
# outside the tests' environment): always in one of this build's own prefixes, made on demand.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-test.sh ${CMAKE_BINARY_DIR})
# Prefix names used by the suite; ./vantrelix creates each from the settled base prefix.
set_property(GLOBAL PROPERTY VANTRELIX_TEST_PREFIXES "")

# vantrelix_test_prefix(NAME OUT_VAR): the Windows-side environment for tests in prefix NAME.
function(vantrelix_test_prefix name out)
  set_property(GLOBAL APPEND PROPERTY VANTRELIX_TEST_PREFIXES ${name})
  set(${out} ${VANTRELIX_WINE_ROOT}/${name} PARENT_SCOPE)
endfunction()

# vantrelix_gtest(TARGET PREFIX name SOURCES ... [LIBS ...])
function(vantrelix_gtest target)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE gtest_main ${T_LIBS})
  vantrelix_test_prefix(${T_PREFIX} prefix)
  set_property(GLOBAL APPEND PROPERTY VANTRELIX_GTEST_PREFIXES ${T_PREFIX})
  # Each test needs the listing of the prefixes' files that tests/infra/prefix_files.sh checks
  # the suite against when it is done (tests/CMakeLists.txt).
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK wine-${T_PREFIX} ENVIRONMENT "WINEPREFIX=${prefix}" TIMEOUT 120
               FIXTURES_REQUIRED vantrelix-prefix-files)
endfunction()

set(VANTRELIX_TEST_PREFIX_HANDSET ${VANTRELIX_WINE_ROOT}/handset)
set_property(GLOBAL APPEND PROPERTY VANTRELIX_TEST_PREFIXES handset)

# Written at generate time, after every folder has named its prefixes.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vantrelix_write_prefix_list)
function(vantrelix_write_prefix_list)
  get_property(names GLOBAL PROPERTY VANTRELIX_TEST_PREFIXES)
  list(REMOVE_DUPLICATES names)
  list(JOIN names "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/tests/wine-prefixes.txt "${text}\n")
endfunction()
