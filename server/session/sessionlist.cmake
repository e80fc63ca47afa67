# The rows of past engine sessions and older history pages.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_sessions.cpp)
  if(ZVT_BUILD_TESTS)
    zvt_test(rows_sessions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_sessions_test.cpp LIBS zvt_session zvt_testing_fakeconn)
  endif()
endif()
