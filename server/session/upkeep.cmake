# The rows of push registration, keep-awake and port sharing.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_upkeep.cpp)
endif()
