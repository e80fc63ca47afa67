# A user's message run end to end through the built server, with the fake claude on PATH.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_turn_e2e_test SOURCES turn_e2e_test.cpp compact_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
  target_compile_definitions(zvt_turn_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_turn_e2e_test fakeengine zvt)
endif()
