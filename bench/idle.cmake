# The client idle in the tray (main window hidden, connected to the stand-in server, health checks
# running) beside a bare Qt WebEngine window hidden the same way, side by side in one run: the CPU of
# each program's own threads, of Chromium's compositor thread and of all their processes. Needs root
# (the stand-in server listens on port 443).
# Run with: cmake --build --preset debug --target bench_idle   (TAVO_BENCH_IDLE_SECONDS: the window)
if(TARGET bench_bare_window)
  add_custom_target(bench_idle
    COMMAND ${CMAKE_COMMAND} -E env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            TAVO_CLIENT=$<TARGET_FILE:VarnelTavo> TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>
            TAVO_BARE_WINDOW=$<TARGET_FILE:bench_bare_window> TAVO_BARE_PAGE=${CMAKE_CURRENT_SOURCE_DIR}/bare_page.html
            ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_SOURCE_DIR}/idle.mjs
    DEPENDS VarnelTavo tavo-devserver bench_bare_window
    USES_TERMINAL)
endif()
