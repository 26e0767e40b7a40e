find_package(PkgConfig REQUIRED)
pkg_check_modules(MosquittoBench REQUIRED IMPORTED_TARGET libmosquitto)
add_executable(mqtt_bench ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp)
target_link_libraries(mqtt_bench PRIVATE brantle_options brantle_bridge PkgConfig::MosquittoBench)
