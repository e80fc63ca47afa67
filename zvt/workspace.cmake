# Workspace tools through the built server: files, copies, clipboard, projects, terminal.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_workspace_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/workspace_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  add_dependencies(zvt_workspace_e2e_test zvt)
endif()
