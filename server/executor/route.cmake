# Network routes of engine processes and their strict confinement.
if(TARGET zvt_executor)
  target_sources(zvt_executor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/netroute.cpp
    ${CMAKE_CURRENT_LIST_DIR}/strict_linux.cpp)
endif()

zvt_test(route_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netroute_test.cpp LIBS zvt_executor)
