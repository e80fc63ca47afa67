# The direct WebSocket server with its web client and media endpoints.
find_package(ZLIB REQUIRED)
target_sources(zvt_transport PRIVATE direct.cpp direct_web.cpp direct_peer_linux.cpp media.cpp media_http.cpp)
target_link_libraries(zvt_transport PRIVATE ZLIB::ZLIB Boost::url)

zvt_test(direct_test
  SOURCES direct_test.cpp media_test.cpp
  LIBS zvt_transport zvt_testclient OpenSSL::Crypto ZLIB::ZLIB Boost::url)
