# The API client's benchmarks need the TLS server and proxy fixtures; run
# them all with bench/client_bench.sh.
add_executable(client_bench_server ${CMAKE_CURRENT_LIST_DIR}/client_bench_server.cpp)
target_link_libraries(client_bench_server PRIVATE test_fixtures vexlor_warnings)

add_executable(client_transfer_bench ${CMAKE_CURRENT_LIST_DIR}/client_transfer_bench.cpp)
target_link_libraries(client_transfer_bench PRIVATE kovad_core test_fixtures vexlor_warnings)

add_executable(client_cancel_bench ${CMAKE_CURRENT_LIST_DIR}/client_cancel_bench.cpp)
target_link_libraries(client_cancel_bench PRIVATE kovad_core test_fixtures vexlor_warnings)
target_compile_definitions(client_cancel_bench PRIVATE VEXLOR_BIN_DIR="${VEXLOR_BIN_DIR}")

# A bare libcurl download with switches for how it is driven, for telling
# apart the costs of one large GET (see bench/payload_bench.sh).
add_executable(libcurl_fetch ${CMAKE_CURRENT_LIST_DIR}/libcurl_fetch.cpp)
target_link_libraries(libcurl_fetch PRIVATE PkgConfig::CURL vexlor_warnings)

# A CONNECT proxy that delays every chunk it relays, for measuring the
# client as if the API were far away (bench/distance_bench.sh).
add_executable(delay_proxy ${CMAKE_CURRENT_LIST_DIR}/delay_proxy.cpp)
target_link_libraries(delay_proxy PRIVATE test_fixtures Threads::Threads vexlor_warnings)
