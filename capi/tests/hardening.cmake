# cmake -DREADELF=<readelf> -DFILES=<file;file...> -P hardening.cmake
# Each file must have its relocations read-only after start (GNU_RELRO), bound at start (BIND_NOW) and
# call the stack protector's failure handler somewhere (built with -fstack-protector-strong).
cmake_minimum_required(VERSION 3.25)
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${READELF}" -lW "${file}" OUTPUT_VARIABLE segments RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT segments MATCHES "GNU_RELRO")
    message(FATAL_ERROR "${file}: no GNU_RELRO segment")
  endif()
  execute_process(COMMAND "${READELF}" -dW "${file}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "FLAGS_1[^\n]*NOW")
    message(FATAL_ERROR "${file}: not bound at start (no BIND_NOW)")
  endif()
  execute_process(COMMAND "${READELF}" --dyn-syms -W "${file}" OUTPUT_VARIABLE symbols)
  if(NOT symbols MATCHES "__stack_chk_fail")
    message(FATAL_ERROR "${file}: built without the stack protector")
  endif()
endforeach()
