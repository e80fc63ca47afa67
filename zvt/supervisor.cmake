# The window supervisor end to end: the built server with the fake claude and, when
# installed, the real claude agent against the loopback Messages API stand-in.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_supervisor_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi zvt_testing_agenthome Boost::json)
  target_compile_definitions(zvt_supervisor_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
  add_dependencies(zvt_supervisor_e2e_test fakeengine zvt)
endif()
