# The running server against clients that misbehave.
zvt_test(zvt_outside_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outside_e2e_test.cpp
  LIBS zvt_cli zvt_testing_run zvt_testclient)
