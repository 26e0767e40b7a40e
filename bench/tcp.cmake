add_executable(tcp_bench ${CMAKE_CURRENT_LIST_DIR}/tcp_bench.cpp)
target_link_libraries(tcp_bench PRIVATE brantle_options brantle_comm)
