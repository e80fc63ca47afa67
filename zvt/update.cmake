# zvt update: the three ways of updating an installation and the restart of its server.
target_sources(zvt_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
if(ZVT_BUILD_TESTS)
  find_package(ZLIB REQUIRED)
  zvt_test(zvt_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
    LIBS zvt_cli zvt_testing_run zvt_testing_http ZLIB::ZLIB)
  add_dependencies(zvt_update_test zvt)
  # The portable archive scripts/package.sh wrote, which the update test installs when present.
  target_compile_definitions(zvt_update_test PRIVATE ZVT_PKG_DIR="${CMAKE_SOURCE_DIR}/build/pkg")
endif()
