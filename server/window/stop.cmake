# Stop, interrupt and the hold of self-started turns; follow-ups into a running turn;
# self-started turns of the persistent engine; the work-done report.
if(TARGET zvt_window)
  target_sources(zvt_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/stophold.cpp ${CMAKE_CURRENT_LIST_DIR}/followup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idleout.cpp ${CMAKE_CURRENT_LIST_DIR}/workdone.cpp)
endif()

if(ZVT_BUILD_TESTS)
  zvt_test(window_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_test.cpp LIBS zvt_window)
endif()
