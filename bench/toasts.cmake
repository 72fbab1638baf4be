# The client against a bare Qt WebEngine window, side by side in one run: cold start to the first
# rendered state and to the first decided route, memory with both toast windows alive, and the time
# from incoming_call to the toast on screen. Needs root (the stand-in server listens on port 443).
# Run with: cmake --build --preset debug --target bench_toasts
find_package(Qt6 6.4 COMPONENTS Widgets WebEngineWidgets)
find_program(TAVO_BENCH_NODE node)
if(TARGET VarnelTavo AND TARGET tavo-devserver AND Qt6WebEngineWidgets_FOUND AND TAVO_BENCH_NODE)
  qt_add_executable(bench_bare_window bare_window.cpp)
  target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets Qt6::WebEngineWidgets tavo_warnings)
  set_target_properties(bench_bare_window PROPERTIES EXCLUDE_FROM_ALL ON)
  add_custom_target(bench_toasts
    COMMAND ${CMAKE_COMMAND} -E env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            TAVO_CLIENT=$<TARGET_FILE:VarnelTavo> TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>
            TAVO_BARE_WINDOW=$<TARGET_FILE:bench_bare_window> TAVO_BARE_PAGE=${CMAKE_CURRENT_SOURCE_DIR}/bare_page.html
            ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_SOURCE_DIR}/toasts.mjs
    DEPENDS VarnelTavo tavo-devserver bench_bare_window
    USES_TERMINAL)
endif()
