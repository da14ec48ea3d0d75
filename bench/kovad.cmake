add_executable(kovad_floor ${CMAKE_CURRENT_LIST_DIR}/kovad_floor.cpp)
target_link_libraries(kovad_floor PRIVATE vexlor_warnings)
