# Network detection: the per-cycle costs of the supervisor outside the office.
add_executable(netinfo_bench ${CMAKE_CURRENT_LIST_DIR}/netinfo_bench.cpp)
target_link_libraries(netinfo_bench PRIVATE tavo_app_core benchmark::benchmark benchmark::benchmark_main tavo_warnings)

# One health check to the company's server: CPU per check beside the curl tool, in one run.
add_executable(health_check_bench ${CMAKE_CURRENT_LIST_DIR}/health_check_bench.cpp)
target_link_libraries(health_check_bench PRIVATE tavo_app_core tavo_devserver_fixture tavo_warnings)
target_include_directories(health_check_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(health_check_bench PRIVATE TAVO_DEV_CA_CERT="${TAVO_CA_CERT_PATH}")
