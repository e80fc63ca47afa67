target_sources(zvt_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/options.cpp ${CMAKE_CURRENT_LIST_DIR}/governor.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/create.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(window_options_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/governor_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/create_test.cpp
    LIBS zvt_window)
endif()


# The rows of the request table for these operations live beside the table.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_SOURCE_DIR}/server/session/rows_windows.cpp)
endif()
