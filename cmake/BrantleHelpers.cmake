# Shared compile settings: every target links brantle_options.
add_library(brantle_options INTERFACE)
target_compile_options(brantle_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(brantle_options INTERFACE QT_NO_FOREACH QT_NO_CAST_FROM_ASCII
                                                     QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
if(BRANTLE_WERROR)
  target_compile_options(brantle_options INTERFACE -Werror)
endif()
if(BRANTLE_SANITIZE)
  target_compile_options(brantle_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(brantle_options INTERFACE -fsanitize=address,undefined)
endif()

# brantle_add_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# One library per folder; the folder itself is the include root, so users write
# #include "toolkit/component.h" style paths relative to components/ or the top.
function(brantle_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/components ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC brantle_options ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# brantle_add_test(name SOURCES ... LIBS ... [WIDGETS])
# Tests run on the offscreen platform so that no display is needed.
function(brantle_add_test name)
  if(NOT BRANTLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE brantle_options ${A_LIBS} GTest::gmock GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
