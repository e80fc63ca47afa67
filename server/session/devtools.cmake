# The rows of a window's dev process.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_devtools.cpp)
endif()
