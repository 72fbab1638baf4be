# Network detection: the per-cycle costs of the supervisor outside the office.
add_executable(netinfo_bench ${CMAKE_CURRENT_LIST_DIR}/netinfo_bench.cpp)
target_link_libraries(netinfo_bench PRIVATE tavo_app_core benchmark::benchmark benchmark::benchmark_main tavo_warnings)
