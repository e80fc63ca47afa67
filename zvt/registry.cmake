target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
zvt_test(zvt_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp LIBS zvt_cli)
