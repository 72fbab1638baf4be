# The client, the helper and the stand-in server together for an hour (by default): the server's
# health flapping, the tunnel brought up and down, toasts and retries; memory, descriptors and
# threads of every process sampled each minute, growth per hour and the targets printed. Needs root
# (port 443, a network namespace for the helper's tunnel), Xvfb, openbox, node, wireguard-go.
# Run with: cmake --build --preset debug --target bench_soak   (TAVO_SOAK_ARGS="--minutes 10 ..." to
# change the run; see the head of soak.mjs for the options)
tavo_node_bench(bench_soak SCRIPT soak.mjs ARGS_VAR TAVO_SOAK_ARGS ENV TAVO_BUILD_DIR=${CMAKE_BINARY_DIR}
                DEPENDS VarnelTavo VarnelTavoHelper tavo-devserver)
