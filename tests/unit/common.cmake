# The shared library and the client's policy and status.
add_executable(tavo_test_child ${CMAKE_CURRENT_LIST_DIR}/test_child.cpp)

tavo_add_test(common_unit_tests
  SOURCES json_test.cpp text_test.cpp logs_test.cpp paths_test.cpp run_command_test.cpp
          helper_protocol_test.cpp runtime_test.cpp
  LIBS tavo_common
  LABELS unit)
target_compile_definitions(common_unit_tests PRIVATE TAVO_TEST_CHILD="$<TARGET_FILE:tavo_test_child>")

tavo_add_test(app_core_unit_tests
  SOURCES policy_test.cpp state_test.cpp
  LIBS tavo_app_core
  LABELS unit)
