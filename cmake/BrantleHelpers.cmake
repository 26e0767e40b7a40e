# Shared compile settings: every target links brantle_options.
add_library(brantle_options INTERFACE)
target_compile_options(brantle_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(brantle_options INTERFACE QT_NO_FOREACH QT_NO_CAST_FROM_ASCII
                                                     QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
if(BRANTLE_WERROR)
  target_compile_options(brantle_options INTERFACE -Werror)
endif()
# Hardening as Debian's builders apply it, in the optimised builds (the ones
# that ship; glibc's checked functions need optimisation anyway): stack
# protector, stack-clash and control-flow checks, checked string and memory functions,
# position-independent executables (the code is position-independent already,
# as Qt asks) and a read-only relocation table resolved at start. The
# sanitizers and the fuzzers bring checks of their own that the checked
# functions would hide.
if(BRANTLE_HARDENING)
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  target_compile_options(brantle_options INTERFACE
    $<${optimised}:-fstack-protector-strong> $<${optimised}:-fstack-clash-protection>)
  # Control-flow protection where the processor has it (x86's CET).
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection BRANTLE_HAVE_CF_PROTECTION)
  if(BRANTLE_HAVE_CF_PROTECTION)
    target_compile_options(brantle_options INTERFACE $<${optimised}:-fcf-protection>)
  endif()
  if(NOT BRANTLE_SANITIZE AND NOT BRANTLE_BUILD_FUZZ)
    target_compile_options(brantle_options INTERFACE
      $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
  endif()
  target_link_options(brantle_options INTERFACE
    $<${optimised}:-Wl,-z,relro,-z,now>
    $<$<AND:${optimised},$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-pie>)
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

# brantle_add_test(name SOURCES ... LIBS ... [WIDGETS] [OWN_MAIN] [TIMEOUT s] [LABELS ...])
# Links the shared entry point: the core one (QCoreApplication) by default,
# the widgets one (QApplication) with WIDGETS. OWN_MAIN is for the rare test
# that must prepare the process before Qt starts; it calls the guard itself.
# The core entry point runs the test on the epoll dispatcher unless
# QT_NO_EPOLL_DISPATCHER=1; label "dispatcher" marks the tests CI runs a
# second time on Qt's (the controller, its sockets and the service).
# Tests run on the offscreen platform so that no display is needed.
function(brantle_add_test name)
  if(NOT BRANTLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "WIDGETS;OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_OWN_MAIN)
    set(entry brantle_test_support)
  elseif(A_WIDGETS)
    set(entry brantle_test_main_widgets)
  else()
    set(entry brantle_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE brantle_options ${A_LIBS} ${entry} GTest::gmock GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
