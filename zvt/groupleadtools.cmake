# The group lead tools end to end: the built server, the built `zvt mcp-lead` and the fake claude
# (and once the installed claude agent against the loopback Messages API).
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_groupleadtools_e2e_test SOURCES groupleadtools_e2e_test.cpp LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
  target_compile_definitions(zvt_groupleadtools_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_groupleadtools_e2e_test fakeengine zvt)
endif()
