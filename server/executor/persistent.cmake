# The claude agent as one persistent stream per window.
if(TARGET zvt_executor)
  target_sources(zvt_executor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/claude_persistent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_launch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_lines.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_turn.cpp)
endif()

zvt_test(executor_persistent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_start_test.cpp
  LIBS zvt_executor)
if(TARGET executor_persistent_test)
  target_compile_definitions(executor_persistent_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(executor_persistent_test fakeengine)
endif()

# The persistent stream with the installed claude agent (skipped when it is not installed).
zvt_test(executor_persistent_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/claude_persistent_agent_test.cpp
  LIBS zvt_executor zvt_fakeapi zvt_testing_agenthome)
