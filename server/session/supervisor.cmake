# The supervisor rows of the request table.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_supervisor.cpp)
endif()
