# One test executable per folder. Tests whose suite name ends in "Concurrent"
# carry the CTest label "concurrent"; the ThreadSanitizer run selects them.
# Suites whose name ends in "Long" (transfers that take many minutes by
# design) get a longer time limit than the rest and the label "long", so
# that the test script can run them beside everything else.
# LAUNCHER names a program that every run of the executable goes through (the
# window tests' virtual display); its tests carry the label "window" as well,
# joined to the other in one label ("long-window", "concurrent-window") since
# a test's properties here take a single label: "-L long" still finds them,
# and "-L window" finds every window test. CUSTOM_MAIN leaves gtest_main out
# for an executable that brings its own main.
# No test may search for a gateway on the machine's own network: tests that
# need one turn the search on for themselves inside their namespaces.
if(TORVANE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The ThreadSanitizer build runs only the concurrent suites, so it compiles
# only the test files that hold one, and every file that holds no test at all
# (fixtures, fakes, rig helpers, a custom main). Each source stays a configure
# dependency: a suite added to or removed from a file re-runs the selection.
function(torvane_keep_concurrent_sources sources_var has_concurrent_var)
  set(kept)
  set(found FALSE)
  foreach(src IN LISTS ${sources_var})
    get_filename_component(path "${src}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(READ "${path}" text)
    if(text MATCHES "Concurrent")
      list(APPEND kept "${src}")
      set(found TRUE)
    elseif(NOT text MATCHES "TEST(_F|_P)?\\(")
      list(APPEND kept "${src}")
    endif()
  endforeach()
  set(${sources_var} "${kept}" PARENT_SCOPE)
  set(${has_concurrent_var} ${found} PARENT_SCOPE)
endfunction()

function(torvane_add_tests target)
  if(NOT TORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CUSTOM_MAIN" "LAUNCHER" "SOURCES;LIBS" ${ARGN})
  if(TORVANE_TESTS_CONCURRENT_ONLY)
    torvane_keep_concurrent_sources(ARG_SOURCES has_concurrent)
    if(NOT has_concurrent)
      return()
    endif()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TORVANE_TEST_TARGETS ${target})
  if(TORVANE_SANITIZE)
    # The sanitizer builds spend most of their time generating instrumented
    # code for test bodies; those run for the checks they make, not for
    # speed, so they are compiled without optimisation. The code under test
    # keeps the preset's flags.
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Every test file pulls in the test framework and much of the standard
  # library; compiled once per executable instead of once per file, the
  # sanitizer builds spend about a third less time in the compiler on tests.
  foreach(header gtest/gtest.h gmock/gmock.h string vector thread chrono functional memory)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest Threads::Threads)
  if(NOT ARG_CUSTOM_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  set(plain_label "")
  set(window_suffix "")
  if(ARG_LAUNCHER)
    # gtest_discover_tests runs the executable through this, for listing too.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
    set(plain_label LABELS window)
    set(window_suffix "-window")
  endif()
  gtest_discover_tests(${target}
    TEST_FILTER "-*Concurrent.*:*Long.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${plain_label} TIMEOUT 600 ENVIRONMENT "TORVANE_UPNP_DISCOVERY=0")
  gtest_discover_tests(${target}
    TEST_FILTER "*Long.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS long${window_suffix} TIMEOUT 2700 COST 100000 ENVIRONMENT "TORVANE_UPNP_DISCOVERY=0")
  gtest_discover_tests(${target}
    TEST_FILTER "*Concurrent.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS concurrent${window_suffix} TIMEOUT 600 ENVIRONMENT "TORVANE_UPNP_DISCOVERY=0")
endfunction()
