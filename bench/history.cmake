add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE brantle_options brantle_history_recorder brantle_stations_window)
target_compile_definitions(history_bench PRIVATE BRANTLE_LOAD="$<TARGET_FILE:brantle-load>")
add_dependencies(history_bench brantle-load)
