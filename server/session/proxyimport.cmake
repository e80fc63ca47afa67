# The node import request of the network routes.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_proxyimport.cpp)
endif()
