# The codex, ACP and legacy gemini engine drivers.
if(TARGET zvt_executor)
  target_sources(zvt_executor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/line_child.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_turn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/codex_rpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/codex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/acp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gemini.cpp
    ${CMAKE_CURRENT_LIST_DIR}/acp_registry.cpp)
endif()

# The drivers against the fake engine program.
zvt_test(executor_engines_test SOURCES codex_test.cpp codex_rpc_test.cpp acp_test.cpp gemini_test.cpp acp_registry_test.cpp
  LIBS zvt_executor)
if(TARGET executor_engines_test)
  target_compile_definitions(executor_engines_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(executor_engines_test fakeengine)
endif()

# Real turns of the installed codex and gemini agents against loopback stand-ins of their
# model APIs (each test skips when its agent is not installed).
zvt_test(executor_engines_agent_test SOURCES codex_agent_test.cpp acp_agent_test.cpp
  LIBS zvt_executor zvt_testing_agenthome)
if(TARGET executor_engines_agent_test)
  target_compile_definitions(executor_engines_agent_test PRIVATE ZVT_AGENT_HOMES="${CMAKE_CURRENT_BINARY_DIR}/agent-homes")
endif()
