# The cloud-server rows of the desktop app's own page.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_cloud.cpp)
  zvt_test(rows_cloud_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_cloud_test.cpp
    LIBS zvt_session zvt_testing_fakeconn zvt_testing_tcfake)
endif()
