# The vault, enrollment and tunnel bring-up against a real Secret Service, the stand-in server and
# the real helper. Each test starts its own keyring session when run outside scripts/with-keyring.sh
# (the launcher passes through inside it), and they take one lock because they share its entries.
add_executable(tavo_vault_test_client ${CMAKE_CURRENT_LIST_DIR}/vault_test_client.cpp)
target_link_libraries(tavo_vault_test_client PRIVATE tavo_app_core tavo_warnings)
target_include_directories(tavo_vault_test_client PRIVATE ${PROJECT_SOURCE_DIR})

set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh)
tavo_add_test(vault_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp ${CMAKE_CURRENT_LIST_DIR}/enrollment_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tunnel_helper_test.cpp
  LIBS tavo_app_core tavo_devserver_fixture
  LABELS integration
  PROPERTIES RESOURCE_LOCK secret_service)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
add_dependencies(vault_integration_tests VarnelTavoHelper tavo_vault_test_client)
target_compile_definitions(vault_integration_tests PRIVATE
  TAVO_HELPER_BINARY="$<TARGET_FILE:VarnelTavoHelper>"
  TAVO_VAULT_TEST_CLIENT="$<TARGET_FILE:tavo_vault_test_client>")
