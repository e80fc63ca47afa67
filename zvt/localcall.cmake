# The desktop app's control port: local calls and the overview.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/localcall.cpp)
zvt_test(localcall_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/localcall_test.cpp LIBS zvt_cli)
