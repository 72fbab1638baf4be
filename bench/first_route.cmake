# The client's first decided route over many cold starts, every start's logs kept. Needs root (the
# stand-in server listens on port 443). Run with: cmake --build --preset debug --target bench_first_route
# (the number of starts and the logs' folder: TAVO_BENCH_STARTS, TAVO_BENCH_LOGS in the environment)
find_program(TAVO_BENCH_NODE node)
if(TARGET VarnelTavo AND TARGET tavo-devserver AND TAVO_BENCH_NODE)
  add_custom_target(bench_first_route
    COMMAND ${CMAKE_COMMAND} -E env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            TAVO_CLIENT=$<TARGET_FILE:VarnelTavo> TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>
            ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_SOURCE_DIR}/first_route.mjs
    DEPENDS VarnelTavo tavo-devserver
    USES_TERMINAL)
endif()
