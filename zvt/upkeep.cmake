# Pushes, shares, keep-awake and read cursors through the built server and a fake relay.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_upkeep_e2e_test SOURCES upkeep_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakerelay Boost::json)
  target_compile_definitions(zvt_upkeep_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_upkeep_e2e_test fakeengine zvt)
endif()
