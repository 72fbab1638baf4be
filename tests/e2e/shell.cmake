# End-to-end tests of the client: the real VarnelTavo under a private Xvfb, driven through
# Chromium's DevTools protocol by small node scripts (node's test runner, Debian's node-ws).
find_program(TAVO_NODE node)
find_program(TAVO_XVFB Xvfb)
if(TARGET VarnelTavo AND TARGET tavo-devserver AND TAVO_NODE AND TAVO_XVFB)
  set(_cases lifecycle status_page permissions commands telephony diagnostics update connection outage bridge
             media links error_page)
  # The toast cases (and the attacks, which act on toasts) need a real window manager and the X tools
  # that look at its windows.
  find_program(TAVO_OPENBOX openbox)
  find_program(TAVO_XDOTOOL xdotool)
  if(TAVO_OPENBOX AND TAVO_XDOTOOL)
    list(APPEND _cases toasts page_attack downloads)
  endif()
  foreach(_case IN LISTS _cases)
    add_test(NAME e2e_client_${_case}
      COMMAND ${TAVO_NODE} --no-warnings
              --test ${CMAKE_CURRENT_LIST_DIR}/client/${_case}.test.mjs)
    # One browser at a time: the machines have two cores. In the asan build the client's double
    # frees and uses after free abort at once; leak reports are left to the other levels, since Qt
    # and Chromium keep allocations until the process ends, and so is the sized-delete check, which
    # Chromium's own code (not instrumented, but sharing the allocator) fails at every start.
    set_tests_properties(e2e_client_${_case} PROPERTIES
      LABELS e2e TIMEOUT 240 RESOURCE_LOCK tavo_browser
      ENVIRONMENT "TAVO_CLIENT=$<TARGET_FILE:VarnelTavo>;TAVO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts;TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVO_DEV_CA_CERT=${TAVO_CA_CERT_PATH};TAVO_DEV_CA_KEY=${TAVO_DEV_CA_KEY_PATH};TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>;TAVO_HELPER=$<TARGET_FILE:VarnelTavoHelper>;ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0")
  endforeach()
  if(TEST e2e_client_toasts)
    # Two clients, each waiting out an 8-second action.
    set_tests_properties(e2e_client_toasts PROPERTIES TIMEOUT 420)
  endif()
  # The status page is watched past the page watchdog's 75 s of silence.
  set_tests_properties(e2e_client_outage PROPERTIES TIMEOUT 420)
else()
  message(STATUS "e2e tests of the client skipped: VarnelTavo, node or Xvfb missing")
endif()
