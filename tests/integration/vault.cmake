# The vault, enrollment and tunnel bring-up against a real Secret Service. Each test starts its own
# keyring session when run outside scripts/with-keyring.sh (the launcher passes through inside it),
# and they take one lock because they share the store's entries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh)
tavo_add_test(vault_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp
  LIBS tavo_app_core
  LABELS integration
  PROPERTIES RESOURCE_LOCK secret_service)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
