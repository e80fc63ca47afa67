# The rows of quick folders, projects and the terminal hand-off.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_workspace.cpp)
endif()
