# One-shot runs and reply edits end to end through the built server: the fake claude, and
# once each the installed claude agent against the loopback Messages API.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  foreach(t roledraft replyedit)
    zvt_test(zvt_${t}_e2e_test SOURCES ${t}_e2e_test.cpp
      LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
    target_compile_definitions(zvt_${t}_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
    add_dependencies(zvt_${t}_e2e_test fakeengine zvt)
  endforeach()
endif()
