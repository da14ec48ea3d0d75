add_executable(kovad_floor ${CMAKE_CURRENT_LIST_DIR}/kovad_floor.cpp)
