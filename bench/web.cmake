find_package(Qt6 REQUIRED COMPONENTS WebSockets)
add_executable(web_bench ${CMAKE_CURRENT_LIST_DIR}/web_bench.cpp)
target_link_libraries(web_bench PRIVATE brantle_options Qt6::Core Qt6::Network Qt6::WebSockets)
target_compile_definitions(web_bench PRIVATE BRANTLE_EXECUTABLE="$<TARGET_FILE:brantle>"
                                             BRANTLE_LOAD="$<TARGET_FILE:brantle-load>")
add_dependencies(web_bench brantle brantle-load)
