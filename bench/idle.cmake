# The client idle in the tray (main window hidden, connected to the stand-in server, health checks
# running) beside a bare Qt WebEngine window hidden the same way, side by side in one run: the CPU of
# each program's own threads, of Chromium's compositor thread and of all their processes. Needs root
# (the stand-in server listens on port 443).
# Run with: cmake --build --preset debug --target bench_idle   (TAVO_BENCH_IDLE_SECONDS: the window)
tavo_node_bench(bench_idle SCRIPT idle.mjs DEPENDS VarnelTavo tavo-devserver bench_bare_window)
