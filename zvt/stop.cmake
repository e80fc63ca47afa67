# The persistent engine's reports bound to the window Manager.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/streamwire.cpp)
