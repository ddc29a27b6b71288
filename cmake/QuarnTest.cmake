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
      TEST_LIST ${target}_TESTS)
    # The properties are set by a file of our own that CTest reads after the
    # discovered tests: a list value ("A;B") given through the discovery's
    # PROPERTIES reaches set_tests_properties as separate words, so only the
    # first variable would be set and the labels would be lost.
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    file(WRITE ${props}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
      "    ENVIRONMENT [==[QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}]==]\n"
      "    LABELS [==[${folder}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
  endforeach()
endfunction()
