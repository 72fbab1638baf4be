# The helper service and the client's helper link, over real Unix sockets with the real programs.
add_executable(tavo_helper_test_client ${CMAKE_CURRENT_LIST_DIR}/helper_test_client.cpp)
target_link_libraries(tavo_helper_test_client PRIVATE tavo_app_core tavo_warnings)
target_include_directories(tavo_helper_test_client PRIVATE ${PROJECT_SOURCE_DIR})

tavo_add_test(helper_integration_tests
  SOURCES helper_server_test.cpp helper_client_test.cpp helper_serve_test.cpp helper_tunnel_netns_test.cpp
          helper_ops_test.cpp
  LIBS tavo_app_core tavo_helper_core
  LABELS integration)
add_dependencies(helper_integration_tests VarnelTavoHelper tavo_helper_test_client)
target_compile_definitions(helper_integration_tests PRIVATE
  TAVO_HELPER_BINARY="$<TARGET_FILE:VarnelTavoHelper>"
  TAVO_HELPER_TEST_CLIENT="$<TARGET_FILE:tavo_helper_test_client>")
