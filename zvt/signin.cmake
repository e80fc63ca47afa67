# Account sign-ins from a phone through the built server.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_signin_e2e_test SOURCES signin_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  add_dependencies(zvt_signin_e2e_test zvt)
endif()
