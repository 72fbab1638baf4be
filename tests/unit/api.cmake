# The server API client and network detection, without network.
tavo_add_test(api_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netinfo_test.cpp
  LIBS tavo_app_core
  LABELS unit)
