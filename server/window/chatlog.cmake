# Chat logs of the engines that keep no transcript the server can read.
if(TARGET zvt_window)
  target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chatlog.cpp)
  target_link_libraries(zvt_window PRIVATE Boost::json)
endif()

if(ZVT_BUILD_TESTS)
  zvt_test(window_chatlog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chatlog_test.cpp LIBS zvt_window Boost::json)
endif()
