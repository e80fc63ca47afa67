# The forget and memory-library rows.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_memory.cpp)
endif()
