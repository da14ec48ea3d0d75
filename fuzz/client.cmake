# libFuzzer targets for what kovad reads from outside: API paths, keys and
# credentials, requests, response headers and bodies, gzip; built only with
# the fuzz preset.
foreach(target resolve_url_fuzz parse_private_key_fuzz credentials_fuzz wire_fuzz
               response_reader_fuzz gzip_decoder_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(${target} PRIVATE kovad_core vexlor_warnings)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
