# The rows of the saved remote hosts and the phone's SSH hosts.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_remotes.cpp)
  zvt_test(rows_remotes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_remotes_test.cpp
    LIBS zvt_session zvt_testing_fakeconn zvt_testing_sshd)
endif()
