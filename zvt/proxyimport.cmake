# Node imports end to end: the built server, its default route through a real tinyproxy.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_proxyimport_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxyimport_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_http)
endif()
