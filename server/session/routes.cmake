# The rows of the routing table and the single proxy.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_routes.cpp)
endif()
