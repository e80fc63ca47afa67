# The rows of a window's dev process and of the user's tool hooks.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_devtools.cpp)
endif()
