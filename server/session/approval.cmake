# The approval rows of the request table.
target_sources(zvt_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rows_approval.cpp)
