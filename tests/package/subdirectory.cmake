# cmake -DSOURCE=<subproject> -DBINARY=<its build folder> -DGENERATOR=... -DCXX=... -P subdirectory.cmake
# Configures (without building) a project that adds this tree as a subdirectory.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BINARY}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the subproject failed (${result}):\n${out}\n${err}")
endif()
