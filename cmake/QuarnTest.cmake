# quarn_add_gtests(<dir> LIBS <libs...>): every <dir>/*_test.cc becomes one
# GoogleTest executable linked with the given libraries, registered with
# CTest test by test.
include(GoogleTest OPTIONAL)

function(quarn_add_gtests dir)
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    # Header-only test helpers every folder shares (child processes).
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/include)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      # Listing the tests of an ASan binary can take seconds on a loaded
      # machine (helpers build and test side by side).
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 LABELS "${folder}")
  endforeach()
endfunction()
