# veltrosa_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [SERIAL])
# One GoogleTest executable whose cases ctest runs one by one. SERIAL keeps its
# cases from running beside other SERIAL tests (they share machine-wide state
# such as the pool word or, under Wine, one pipe namespace).
function(veltrosa_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  veltrosa_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} veltrosa_test_support GTest::gmock GTest::gtest_main)
  target_link_options(${name} PRIVATE ${VELTROSA_STATIC_RUNTIME_FLAGS})
  set(props TIMEOUT 120)
  if(ARG_SERIAL)
    list(APPEND props RESOURCE_LOCK veltrosa_machine_state)
  endif()
  if(WIN32)
    list(APPEND props FIXTURES_REQUIRED wine_server)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES  # the case names of our tables say more than their bytes
    PROPERTIES ${props})
endfunction()
