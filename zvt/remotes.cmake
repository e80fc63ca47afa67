# Saved remote hosts through the built server: a real Secret Service on a private bus, and none;
# SSH remotes against a real sshd on loopback; FTP remotes against a pyftpdlib server.
if(ZVT_BUILD_TESTS)
  zvt_test(remotes_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/remotes_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remotes_ssh_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remotes_ftp_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_testing_keyring zvt_testing_sshd Boost::json)
  add_dependencies(remotes_e2e_test zvt)
endif()
