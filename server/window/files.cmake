# File operations under the browse root and zip archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_sources(zvt_window PRIVATE files.cpp compress.cpp extract.cpp)
target_link_libraries(zvt_window PRIVATE PkgConfig::LIBZIP)

zvt_test(files_test SOURCES files_test.cpp extract_test.cpp LIBS zvt_window PkgConfig::LIBZIP)

# The file rows of the request table live beside the table; the session package's own
# build file does not pick up feature files, so they are added to its target from here.
if(TARGET zvt_session)
  target_sources(zvt_session PRIVATE ${CMAKE_SOURCE_DIR}/server/session/dispatch_files.cpp)
  zvt_test(dispatch_files_test SOURCES ${CMAKE_SOURCE_DIR}/server/session/dispatch_files_test.cpp LIBS zvt_session)
endif()
