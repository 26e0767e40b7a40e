add_executable(cluster_bench ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cpp)
target_link_libraries(cluster_bench PRIVATE brantle_options Qt6::Core Qt6::Network)
target_compile_definitions(cluster_bench PRIVATE
  BRANTLE_EXECUTABLE="$<TARGET_FILE:brantle>" BRANTLE_LOAD="$<TARGET_FILE:brantle-load>")
add_dependencies(cluster_bench brantle brantle-load)
