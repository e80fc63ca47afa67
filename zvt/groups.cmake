# Against the built server: group chats over the protocol, kept across a restart.
if(ZVT_BUILD_TESTS)
  zvt_test(groups_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/groups_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient)
  add_dependencies(groups_e2e_test zvt)
endif()
