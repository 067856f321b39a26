# cmake -DREADELF=<readelf> -DHEADER=<qov_link.h> -DLIBRARY=<libqov_link_client.so> -P exports.cmake
# The shared library exports exactly the functions the header declares (the version script lists them by
# name), and nothing else of its own.
cmake_minimum_required(VERSION 3.25)
file(READ "${HEADER}" header)
string(REGEX MATCHALL "qov_link_[a-z_]+\\(" declared "${header}")
list(TRANSFORM declared REPLACE "\\($" "")
list(REMOVE_DUPLICATES declared)
list(SORT declared)
execute_process(COMMAND "${READELF}" --dyn-syms -W "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
# Defined functions only: "FUNC GLOBAL DEFAULT <section index> name@@VERSION".
string(REGEX MATCHALL "FUNC +GLOBAL +DEFAULT +[0-9]+ +qov_link_[a-z_]+" defined "${symbols}")
list(TRANSFORM defined REPLACE "^.* " "")
list(REMOVE_DUPLICATES defined)
list(SORT defined)
if(NOT declared STREQUAL defined)
  message(FATAL_ERROR "the header declares:\n  ${declared}\nthe library exports:\n  ${defined}")
endif()
