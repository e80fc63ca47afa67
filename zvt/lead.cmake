# The lead bridge end to end: the built `zvt mcp-lead` against the built server's ctl.sock, on the
# fake claude and once on the installed claude agent against the loopback Messages API; the VM
# tools with and without the helper's pretend machine.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_lead_e2e_test SOURCES lead_e2e_test.cpp LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome zvt_testing_http zvt_vm Boost::json)
  target_compile_definitions(zvt_lead_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>"
    ORVANE_VM_FAKE="$<TARGET_FILE:orvane-vm-fake>")
  add_dependencies(zvt_lead_e2e_test fakeengine zvt orvane-vm-fake)
endif()
