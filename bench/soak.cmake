# The client, the helper and the stand-in server together for an hour (by default): the server's
# health flapping, the tunnel brought up and down, toasts and retries; memory, descriptors and
# threads of every process sampled each minute, growth per hour and the targets printed. Needs root
# (port 443, a network namespace for the helper's tunnel), Xvfb, openbox, node, wireguard-go.
# Run with: cmake --build --preset debug --target bench_soak   (TAVO_SOAK_ARGS="--minutes 10 ..." to
# change the run; see the head of soak.mjs for the options)
find_program(TAVO_BENCH_NODE node)
if(TARGET VarnelTavo AND TARGET VarnelTavoHelper AND TARGET tavo-devserver AND TAVO_BENCH_NODE)
  add_custom_target(bench_soak
    COMMAND ${CMAKE_COMMAND} -E env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR} TAVO_BUILD_DIR=${CMAKE_BINARY_DIR}
            TAVO_CLIENT=$<TARGET_FILE:VarnelTavo> TAVO_HELPER=$<TARGET_FILE:VarnelTavoHelper>
            TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>
            sh -c "exec ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_SOURCE_DIR}/soak.mjs $TAVO_SOAK_ARGS"
    DEPENDS VarnelTavo VarnelTavoHelper tavo-devserver
    USES_TERMINAL
    VERBATIM)
endif()
