# The account commands (account, account-dir, shell-init) and the administration commands: start, stop, restart, status, logs, and the service
# installation (up, down, uninstall) with its helpers.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/accountcli.cpp ${CMAKE_CURRENT_LIST_DIR}/admin.cpp ${CMAKE_CURRENT_LIST_DIR}/portproc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp ${CMAKE_CURRENT_LIST_DIR}/servicecmd.cpp)
if(ZVT_BUILD_TESTS)
  zvt_test(zvt_admin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp ${CMAKE_CURRENT_LIST_DIR}/admin_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/accountcli_test.cpp
    LIBS zvt_cli zvt_testing_run)
endif()
