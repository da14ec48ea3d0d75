# libFuzzer target for the bridge's request metadata and error replies; built
# only with the fuzz preset.
add_executable(bridge_fuzz bridge_fuzz.cpp)
target_link_libraries(bridge_fuzz PRIVATE VexlorMCPHelperCore vexlor_warnings)
target_link_options(bridge_fuzz PRIVATE -fsanitize=fuzzer)
set_target_properties(bridge_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
