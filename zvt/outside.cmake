# The running server against clients that misbehave.
zvt_test(zvt_outside_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outside_e2e_test.cpp
  LIBS zvt_cli zvt_testing_run zvt_testclient)
# Fifos where the server expects files, and the environment its children get.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_placed_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/placed_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/childenv_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient zvt_fakeapi Boost::json)
  target_compile_definitions(zvt_placed_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
endif()
