# The persistent engine's reports bound to the window Manager; stops, follow-ups and
# self-started turns end to end over the persistent driver and the fake claude.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/streamwire.cpp)
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_stop_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_e2e_test.cpp LIBS zvt_cli)
  target_compile_definitions(zvt_stop_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_stop_e2e_test fakeengine)
endif()
