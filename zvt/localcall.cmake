# The desktop app's control port: local calls and the overview.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/localcall.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(localcall_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/localcall_test.cpp LIBS zvt_cli)
  # Against the built server: windows over the protocol and the control port.
  zvt_test(windows_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient)
  add_dependencies(windows_e2e_test zvt)
endif()
