add_executable(json_writer_bench ${CMAKE_CURRENT_LIST_DIR}/json_writer_bench.cpp)
target_link_libraries(json_writer_bench PRIVATE support benchmark::benchmark vexlor_warnings)
