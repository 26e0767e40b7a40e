# Needs the tests' PostgreSQL server (for its +io layouts) and the library
# the MQTT benchmark also uses.
if(TARGET brantle_postgres_test_server)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MosquittoCluster REQUIRED IMPORTED_TARGET libmosquitto)
  find_package(Qt6 REQUIRED COMPONENTS Network Sql)
  add_executable(cluster_bench ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cpp)
  target_link_libraries(cluster_bench PRIVATE brantle_options brantle_postgres_test_server
    PkgConfig::MosquittoCluster Qt6::Core Qt6::Network Qt6::Sql)
  target_compile_definitions(cluster_bench PRIVATE
    BRANTLE_EXECUTABLE="$<TARGET_FILE:brantle>" BRANTLE_LOAD="$<TARGET_FILE:brantle-load>")
  add_dependencies(cluster_bench brantle brantle-load)
endif()
