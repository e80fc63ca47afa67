# Tool approvals through the running server.
zvt_test(zvt_approval_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/approval_e2e_test.cpp
  LIBS zvt_cli zvt_testing_run zvt_testclient)
