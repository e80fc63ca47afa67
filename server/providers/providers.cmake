# The provider store, presets and connection test.
if(TARGET zvt_providers)
  target_sources(zvt_providers PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/presets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testconn.cpp)
  target_link_libraries(zvt_providers PUBLIC zvt_protocol PRIVATE zvt_curl Boost::url Boost::json fmt::fmt)
endif()

zvt_test(providers_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/testconn_test.cpp
  LIBS zvt_providers zvt_testing_http)
