# Key generation, the WireGuard text and the vault's Secret Service round trips.
add_executable(vault_bench ${CMAKE_CURRENT_LIST_DIR}/vault_bench.cpp)
target_link_libraries(vault_bench PRIVATE tavo_app_core benchmark::benchmark tavo_warnings)
target_include_directories(vault_bench PRIVATE ${PROJECT_SOURCE_DIR})
