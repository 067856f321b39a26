# cmake -DPREFIX=<installed prefix> -DSOURCE=<consumer sources> -DBINARY=<its build folder>
#       -DGENERATOR=... -DCXX=... -DCC=... [-DLAUNCHER=...] -DBUILD_TYPE=... [-DCXX_FLAGS=...] [-DC_FLAGS=...]
#       [-DLINK_HOST=<installed link-host>] -P consumer.cmake
# Configures, builds and runs the consumer against the installed package, from a fresh build folder; with
# LINK_HOST, its C program pings that host through the C interface's shared library.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BINARY}")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_C_FLAGS=${C_FLAGS}")
if(CC)
  list(APPEND configure "-DCMAKE_C_COMPILER=${CC}")
endif()
if(LAUNCHER)
  list(APPEND configure "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()

foreach(step configure build run)
  if(step STREQUAL "build")
    set(command "${CMAKE_COMMAND}" --build "${BINARY}")
  elseif(step STREQUAL "run")
    set(command "${BINARY}/consumer")
  else()
    set(command ${configure})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "consumer ${step} failed (${result}):\n${out}\n${err}")
  endif()
endforeach()
if(NOT out MATCHES "^OK\n$")
  message(FATAL_ERROR "consumer printed:\n${out}\n${err}")
endif()

if(LINK_HOST)
  execute_process(COMMAND "${BINARY}/capi_consumer" "${LINK_HOST}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 120)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^OK\n$")
    message(FATAL_ERROR "capi_consumer failed (${result}):\n${out}\n${err}")
  endif()
endif()
