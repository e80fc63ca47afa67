target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/upkeep.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(window_upkeep_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upkeep_test.cpp LIBS zvt_window)
endif()
