# Project-wide flags and the helper that turns a test source into a ctest-registered executable.

option(QOV_WERROR "Treat the project's warnings as errors (CI turns it on)" OFF)
add_library(qov_warnings INTERFACE)
target_compile_options(qov_warnings INTERFACE -Wall -Wextra
  # g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete pair.
  -Wno-mismatched-new-delete)
if(QOV_WERROR)
  target_compile_options(qov_warnings INTERFACE -Werror)
endif()
# -Wshadow, for the libraries whose code is clean of it (the others' lambdas reuse their enclosing names).
add_library(qov_shadow INTERFACE)
target_compile_options(qov_shadow INTERFACE -Wshadow)

# QOV_SANITIZE_FLAGS: what the sanitizer build compiles with, for programs built against its libraries.
if(QOV_SANITIZE STREQUAL "address")
  set(QOV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QOV_SANITIZE STREQUAL "thread")
  set(QOV_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QOV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QOV_SANITIZE must be address, thread or empty")
endif()
add_compile_options(${QOV_SANITIZE_FLAGS})

# Hardening of what is installed and run: the programs and the C interface's shared library. A stack
# protector on functions with arrays or addresses taken; the C library's checked string and memory
# functions where sizes are known at compile time (it needs optimisation, and the sanitizers bring checks
# of their own); the relocations read-only once resolved, all of them at start.
add_library(qov_hardening INTERFACE)
if(NOT WIN32)
  target_compile_options(qov_hardening INTERFACE -fstack-protector-strong)
  if(QOV_SANITIZE STREQUAL "")
    # Undefined first: a compiler that sets its own level would warn of a redefinition.
    target_compile_options(qov_hardening INTERFACE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                                                   $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  target_link_options(qov_hardening INTERFACE -Wl,-z,relro,-z,now)
endif()

# qov_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
function(qov_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock qov_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
