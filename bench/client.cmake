# The desktop client: cold start to the first conn-state and idle memory of all its processes.
# Run with: cmake --build --preset debug --target bench_client_startup
find_program(TAVO_BENCH_NODE node)
if(TARGET VarnelTavo AND TAVO_BENCH_NODE)
  add_custom_target(bench_client_startup
    COMMAND ${CMAKE_COMMAND} -E env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR} TAVO_CLIENT=$<TARGET_FILE:VarnelTavo>
            ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_SOURCE_DIR}/client_startup.mjs 5
    DEPENDS VarnelTavo
    USES_TERMINAL)
endif()
