# The updater: a 100 MB package over TLS on loopback, beside the curl tool in the same run.
add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE tavo_app_core tavo_devserver_fixture tavo_warnings)
target_include_directories(update_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(update_bench PRIVATE TAVO_DEV_CA_CERT="${TAVO_CA_CERT_PATH}")
