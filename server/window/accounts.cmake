target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accounts.cpp ${CMAKE_CURRENT_LIST_DIR}/binpath.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(window_accounts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/accounts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/binpath_test.cpp
    LIBS zvt_window)
endif()
