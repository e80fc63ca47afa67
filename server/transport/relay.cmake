# The relay transport: control connection, data sessions and public share tunnels.
target_sources(zvt_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/relay_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pubtunnel.cpp)
target_link_libraries(zvt_transport PUBLIC OpenSSL::SSL Boost::url Boost::json)

zvt_test(relay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pubtunnel_test.cpp
  LIBS zvt_transport zvt_fakerelay zvt_testclient)
