# Local terminals through the built server: real shells, clients, a stop and a restart.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_localterm_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/localterm_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  add_dependencies(zvt_localterm_e2e_test zvt)
endif()
