# The connection supervisor and the page watchdog, driven with a scripted world and a test clock.
tavo_add_test(supervision_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_test.cpp ${CMAKE_CURRENT_LIST_DIR}/watchdog_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/url_parts_test.cpp
  LIBS tavo_app_core
  LABELS unit)
