# Keys, device description and the WireGuard configuration text.
tavo_add_test(enrollment_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp ${CMAKE_CURRENT_LIST_DIR}/enrollment_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp
  LIBS tavo_app_core
  LABELS unit)
