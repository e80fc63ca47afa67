# Quota end to end through the built server: the installed claude agent against the loopback
# Messages API, and a stand-in claude in front of the fake engine.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_quota_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quota_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json fmt::fmt)
  target_compile_definitions(zvt_quota_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_quota_e2e_test fakeengine zvt)
endif()
