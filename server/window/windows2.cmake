# Closing, replacing and opening windows, the trash, quick folders, engine model lists
# and the engine switch.
target_sources(zvt_window PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/winid.cpp ${CMAKE_CURRENT_LIST_DIR}/trash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quickdir.cpp ${CMAKE_CURRENT_LIST_DIR}/close.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace.cpp ${CMAKE_CURRENT_LIST_DIR}/models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engineswitch.cpp ${CMAKE_CURRENT_LIST_DIR}/carry.cpp)
target_link_libraries(zvt_window PRIVATE PkgConfig::RE2)
if(ZVT_BUILD_TESTS)
  zvt_test(window_lifecycle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows2_test.cpp ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp
    LIBS zvt_window)
endif()

# The window rows of the request table, driven through a client session.
if(TARGET zvt_session AND ZVT_BUILD_TESTS)
  zvt_test(rows_windows_test SOURCES ${CMAKE_SOURCE_DIR}/server/session/rows_windows_test.cpp LIBS zvt_session)
endif()
