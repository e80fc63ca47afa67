# The proxy book and the engines' routes on the built server, with a real tinyproxy.
if(ZVT_BUILD_TESTS AND TARGET fakeengine)
  zvt_test(zvt_routes_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_e2e_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testclient Boost::json)
  target_compile_definitions(zvt_routes_e2e_test PRIVATE FAKEENGINE_BIN="$<TARGET_FILE:fakeengine>")
endif()
if(TARGET zvt_routes_e2e_test)
  add_dependencies(zvt_routes_e2e_test zvt-fakelisten)
  target_compile_definitions(zvt_routes_e2e_test PRIVATE ZVT_FAKELISTEN="$<TARGET_FILE:zvt-fakelisten>")
endif()
