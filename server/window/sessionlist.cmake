# The engines' past sessions for clients (list, open, delete) and older history pages.
if(TARGET zvt_window)
  target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sessionlist.cpp)
endif()

if(ZVT_BUILD_TESTS)
  zvt_test(window_sessionlist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessionlist_test.cpp LIBS zvt_window Boost::json)
endif()
