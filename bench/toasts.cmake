# The client against a bare Qt WebEngine window, side by side in one run: cold start to the first
# rendered state and to the first decided route, memory with both toast windows alive, and the time
# from incoming_call to the toast on screen. Needs root (the stand-in server listens on port 443).
# Run with: cmake --build --preset debug --target bench_toasts
find_package(Qt6 6.4 COMPONENTS Widgets WebEngineWidgets)
if(TARGET VarnelTavo AND TARGET tavo-devserver AND Qt6WebEngineWidgets_FOUND AND TAVO_BENCH_NODE)
  qt_add_executable(bench_bare_window bare_window.cpp)
  target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets Qt6::WebEngineWidgets tavo_warnings)
  set_target_properties(bench_bare_window PROPERTIES EXCLUDE_FROM_ALL ON)
  tavo_node_bench(bench_toasts SCRIPT toasts.mjs DEPENDS VarnelTavo tavo-devserver bench_bare_window)
endif()
