# The turn runner and the conversation record: a window's turn state and queue, message
# intake, the run loop with its output batcher, the event buffer and pins, the message
# ledger, history frames, the engines' session files and the restart resume.
if(TARGET zvt_window)
  target_sources(zvt_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/binding.cpp ${CMAKE_CURRENT_LIST_DIR}/coalesce.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events.cpp ${CMAKE_CURRENT_LIST_DIR}/historytail.cpp
    ${CMAKE_CURRENT_LIST_DIR}/intake.cpp ${CMAKE_CURRENT_LIST_DIR}/msglog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resume.cpp ${CMAKE_CURRENT_LIST_DIR}/runloop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp ${CMAKE_CURRENT_LIST_DIR}/turnstate.cpp)
  target_link_libraries(zvt_window PRIVATE PkgConfig::RE2 fmt::fmt zvt_i18n)
endif()

if(ZVT_BUILD_TESTS)
  zvt_test(window_turn_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/turnstate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/msglog_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/runloop_test.cpp
    LIBS zvt_window PkgConfig::RE2)
endif()
