# The real supervisor against the devserver over TLS, the real helper on its socket (stand-in tunnel
# tools) and a real Secret Service, with virtual time. Shares the keyring's entries with the vault tests.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh)
tavo_add_test(supervisor_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_test.cpp
  LIBS tavo_app_core tavo_devserver_fixture
  LABELS integration
  PROPERTIES RESOURCE_LOCK secret_service)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
add_dependencies(supervisor_integration_tests VarnelTavoHelper)
target_compile_definitions(supervisor_integration_tests PRIVATE TAVO_HELPER_BINARY="$<TARGET_FILE:VarnelTavoHelper>")
