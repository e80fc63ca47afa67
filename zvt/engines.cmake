# Turns on the codex, ACP and legacy gemini engines end to end through the built server.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_engines_e2e_test SOURCES engines_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  target_compile_definitions(zvt_engines_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_engines_e2e_test fakeengine zvt)
endif()
