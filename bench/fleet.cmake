add_executable(fleet_bench ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.cpp)
target_link_libraries(fleet_bench PRIVATE brantle_options brantle_controller brantle_eventloop)
target_compile_definitions(fleet_bench PRIVATE BRANTLE_LOAD="$<TARGET_FILE:brantle-load>"
                                               BRANTLE_SERVICE="$<TARGET_FILE:brantle>")
add_dependencies(fleet_bench brantle-load brantle)
