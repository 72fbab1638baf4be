# The Qt-free side of the shell: addresses, browser switches, grants, the command dispatcher,
# external links and the webview's extra trusted root.
tavo_add_test(shell_core_unit_tests
  SOURCES url_test.cpp browser_args_test.cpp permissions_test.cpp page_commands_test.cpp
          external_link_test.cpp webview_trust_test.cpp client_commands_test.cpp
  LIBS tavo_app_core
  LABELS unit)
