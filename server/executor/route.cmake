# Network routes of engine processes and their strict confinement.
if(TARGET zvt_executor)
  target_sources(zvt_executor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/netroute.cpp
    ${CMAKE_CURRENT_LIST_DIR}/helper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_route.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_engines.cpp)
  if(APPLE)
    target_sources(zvt_executor PRIVATE ${CMAKE_CURRENT_LIST_DIR}/strict_mac.cpp)
  else()
    target_sources(zvt_executor PRIVATE ${CMAKE_CURRENT_LIST_DIR}/strict_linux.cpp)
  endif()
endif()

zvt_test(route_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netroute_test.cpp ${CMAKE_CURRENT_LIST_DIR}/provider_engines_test.cpp
  LIBS zvt_executor)

# The confinement tests run a stand-in engine that also serves the confinement's inside.
if(ZVT_BUILD_TESTS AND TARGET zvt_executor)
  add_executable(strict_probe ${CMAKE_CURRENT_LIST_DIR}/strict_probe_main.cpp)
  target_link_libraries(strict_probe PRIVATE zvt_executor)
endif()
zvt_test(strict_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/strict_test.cpp LIBS zvt_executor)
if(TARGET strict_test)
  target_compile_definitions(strict_test PRIVATE STRICT_PROBE_BIN="$<TARGET_FILE:strict_probe>")
  add_dependencies(strict_test strict_probe)
endif()
