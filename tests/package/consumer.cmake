# cmake -DPREFIX=<installed prefix> -DSOURCE=<consumer sources> -DBINARY=<its build folder>
#       -DGENERATOR=... -DCXX=... [-DLAUNCHER=...] -DBUILD_TYPE=... [-DCXX_FLAGS=...] -P consumer.cmake
# Configures, builds and runs the consumer against the installed package, from a fresh build folder.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BINARY}")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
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
