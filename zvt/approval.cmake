# Tool approvals through the running server, with the fake claude on PATH for whole turns.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_approval_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/approval_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  target_compile_definitions(zvt_approval_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_approval_e2e_test fakeengine zvt)
endif()
