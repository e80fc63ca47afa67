# Safety fallbacks and model restore end to end through the built server.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_restore_e2e_test SOURCES restore_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
  target_compile_definitions(zvt_restore_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_restore_e2e_test fakeengine zvt)
endif()
