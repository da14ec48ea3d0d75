# Whole-process bridge benchmarks (run by bench/bridge_bench.sh) and an
# in-process comparison of line readers.
add_executable(bridge_host ${CMAKE_CURRENT_LIST_DIR}/bridge_host.cpp)
target_link_libraries(bridge_host PRIVATE vexlor_warnings)
add_executable(bridge_floor ${CMAKE_CURRENT_LIST_DIR}/bridge_floor.cpp)
target_link_libraries(bridge_floor PRIVATE vexlor_warnings)

add_executable(bridge_readline ${CMAKE_CURRENT_LIST_DIR}/bridge_readline.cpp)
target_link_libraries(bridge_readline PRIVATE VexlorMCPHelperCore benchmark::benchmark
                                              Threads::Threads vexlor_warnings)
