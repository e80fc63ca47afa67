# The git, clone and git-installation rows.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_git.cpp)
endif()
zvt_test(rows_git_test SOURCES rows_git_test.cpp LIBS zvt_session zvt_testing_fakeconn zvt_testing_run)
