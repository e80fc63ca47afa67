# Group chats end to end through the built server: member windows on the fake claude, and
# once on the installed claude agent against the loopback Messages API.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_groups_e2e_test SOURCES groups_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
  target_compile_definitions(zvt_groups_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_groups_e2e_test fakeengine zvt)
endif()
