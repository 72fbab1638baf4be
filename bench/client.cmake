# The desktop client: cold start to the first conn-state and idle memory of all its processes.
# Run with: cmake --build --preset debug --target bench_client_startup
tavo_node_bench(bench_client_startup SCRIPT client_startup.mjs ARGS 5 DEPENDS VarnelTavo)
