add_executable(kovad_floor ${CMAKE_CURRENT_LIST_DIR}/kovad_floor.cpp)
target_link_libraries(kovad_floor PRIVATE vexlor_warnings)
# The floor of one cli.exec with a large output (bench/payload_bench.sh).
add_executable(kovad_cli_floor ${CMAKE_CURRENT_LIST_DIR}/kovad_cli_floor.cpp)
target_link_libraries(kovad_cli_floor PRIVATE vexlor_warnings)
