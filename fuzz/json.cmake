# libFuzzer target for the JSON reader; built only with the fuzz preset.
add_executable(json_reader_fuzz json_reader_fuzz.cpp)
target_link_libraries(json_reader_fuzz PRIVATE support vexlor_warnings)
target_link_options(json_reader_fuzz PRIVATE -fsanitize=fuzzer)
set_target_properties(json_reader_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
