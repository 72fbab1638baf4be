# The client's first decided route over many cold starts, every start's logs kept. Needs root (the
# stand-in server listens on port 443). Run with: cmake --build --preset debug --target bench_first_route
# (the number of starts and the logs' folder: TAVO_BENCH_STARTS, TAVO_BENCH_LOGS in the environment)
tavo_node_bench(bench_first_route SCRIPT first_route.mjs DEPENDS VarnelTavo tavo-devserver)
