# The server API client and the probes against the real devserver over TLS on loopback.
tavo_add_test(api_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp
  LIBS tavo_app_core tavo_devserver_fixture
  LABELS integration)

# Network detection on real adapters inside network namespaces of its own (skipped without them).
tavo_add_test(netinfo_netns_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netinfo_netns_test.cpp
  LIBS tavo_app_core
  LABELS integration)
