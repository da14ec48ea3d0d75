# Bearer token: a cached token against a fresh signature per call.
add_executable(token_bench ${CMAKE_CURRENT_LIST_DIR}/token_bench.cpp)
target_link_libraries(token_bench PRIVATE kovad_core benchmark::benchmark benchmark::benchmark_main
                                          vexlor_warnings)
