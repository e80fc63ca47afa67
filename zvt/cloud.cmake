# Cloud servers end to end: the built server with its cloud calls on the vendor's stand-in
# and its secrets in a private Secret Service.
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_cloud_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_keyring zvt_testing_tcfake)
endif()
