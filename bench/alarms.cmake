add_executable(alarms_bench ${CMAKE_CURRENT_LIST_DIR}/alarms_bench.cpp)
target_link_libraries(alarms_bench PRIVATE brantle_options brantle_alarms brantle_bridge_controller brantle_registry)
target_compile_definitions(alarms_bench PRIVATE BRANTLE_LOAD="$<TARGET_FILE:brantle-load>")
add_dependencies(alarms_bench brantle-load)
