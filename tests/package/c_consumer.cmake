# cmake -DPREFIX=<installed prefix> -DSOURCE=<c_consumer sources> -DBINARY=<its build folder>
#       -DGENERATOR=... -DCC=... [-DC_FLAGS=...] [-DLINK_HOST=<installed link-host>] -P c_consumer.cmake
# Configures and builds the C-only consumer against the installed package with Boost out of reach; with
# LINK_HOST, runs it against that host.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BINARY}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${CC}"
                        "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_FLAGS=${C_FLAGS}" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "C consumer configure failed (${result}):\n${out}\n${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "C consumer build failed (${result}):\n${out}\n${err}")
endif()
if(LINK_HOST)
  execute_process(COMMAND "${BINARY}/capi_consumer" "${LINK_HOST}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 120)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^OK\n$")
    message(FATAL_ERROR "capi_consumer failed (${result}):\n${out}\n${err}")
  endif()
endif()
