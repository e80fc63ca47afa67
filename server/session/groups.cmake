# The group chat rows of the request table.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_groups.cpp)
  zvt_test(rows_groups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_groups_test.cpp
    LIBS zvt_session zvt_testing_fakeconn)
endif()
