# The helper's round trip against a bare Unix-socket echo, and its descriptors over many connections.
add_executable(helper_bench ${CMAKE_CURRENT_LIST_DIR}/helper_bench.cpp)
target_link_libraries(helper_bench PRIVATE tavo_app_core benchmark::benchmark tavo_warnings)
target_include_directories(helper_bench PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(helper_bench VarnelTavoHelper)
target_compile_definitions(helper_bench PRIVATE TAVO_HELPER_BINARY="$<TARGET_FILE:VarnelTavoHelper>")
