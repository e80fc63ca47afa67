# The rows of the routing table and the single proxy.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_routes.cpp)
endif()
zvt_test(rows_routes_test SOURCES rows_routes_test.cpp LIBS zvt_session zvt_testing_fakeconn)
zvt_test(rows_checks_test SOURCES rows_checks_test.cpp LIBS zvt_session zvt_testing_fakeconn)
