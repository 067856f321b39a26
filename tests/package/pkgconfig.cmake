# cmake -DPKG_CONFIG=<program> -DPREFIX=<installed prefix> -DLIBDIR=<lib folder under it> -DVERSION=<x.y.z>
#       -P pkgconfig.cmake
# What a build that uses pkg-config gets from the installed .pc files.
cmake_minimum_required(VERSION 3.25)
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")

function(query out)
  execute_process(COMMAND "${PKG_CONFIG}" --print-errors ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE text
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed:\n${err}")
  endif()
  separate_arguments(text UNIX_COMMAND "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect_in flags item)
  if(NOT item IN_LIST flags)
    message(FATAL_ERROR "expected ${item} in: ${flags}")
  endif()
endfunction()

# `before` comes ahead of `after`: a static archive must precede the ones it uses.
function(expect_order flags before after)
  list(FIND flags "${before}" b)
  list(FIND flags "${after}" a)
  if(b EQUAL -1 OR a EQUAL -1 OR NOT b LESS a)
    message(FATAL_ERROR "expected ${before} ahead of ${after} in: ${flags}")
  endif()
endfunction()

# The folder named by the first flag with this prefix that holds `file`.
function(folder_holding out flags prefix file)
  foreach(flag ${flags})
    if(flag MATCHES "^${prefix}(.+)$")
      set(folder "${CMAKE_MATCH_1}")
      if(EXISTS "${folder}/${file}")
        set(${out} "${folder}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "no ${prefix} folder holding ${file} in: ${flags}")
endfunction()

foreach(module qov-common qov-proto qov-stores qov-p2p qov-host qov-client)
  query(version --modversion ${module})
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "${module} is version ${version}, not ${VERSION}")
  endif()
endforeach()

query(flags --cflags --libs qov-host)
folder_holding(include "${flags}" "-I" qov/host/spool.hpp)
foreach(header qov/error.hpp qov/proto/codec.hpp qov/p2p/endpoint.hpp qov/host/client.hpp)
  if(NOT EXISTS "${include}/${header}")
    message(FATAL_ERROR "${header} is not installed in ${include}")
  endif()
endforeach()
# The headers are built for one compiled copy of Asio, which these select.
expect_in("${flags}" -DBOOST_ASIO_SEPARATE_COMPILATION)
folder_holding(lib "${flags}" "-L" libqov_host.a)
expect_order("${flags}" -lqov_host -lqov_p2p)
expect_order("${flags}" -lqov_host -lqov_stores)
expect_order("${flags}" -lqov_stores -lqov_proto)
expect_order("${flags}" -lqov_host -lqov_proto)
expect_order("${flags}" -lqov_p2p -lqov_common)
expect_order("${flags}" -lqov_proto -lqov_common)

# A static link also needs what the archives use, after them.
query(flags --static --libs qov-client)
if("-lqov_host" IN_LIST flags)
  message(FATAL_ERROR "the client pulls in the host library: ${flags}")
endif()
expect_order("${flags}" -lqov_client -lqov_p2p)
expect_order("${flags}" -lqov_p2p -lngtcp2_crypto_gnutls)
expect_order("${flags}" -lngtcp2_crypto_gnutls -lgnutls)
expect_in("${flags}" -lngtcp2)
expect_in("${flags}" -pthread)

# The stores stand on the messages alone: no QUIC, no p2p, no host service.
query(flags --static --libs qov-stores)
foreach(other -lqov_p2p -lqov_host -lngtcp2)
  if(other IN_LIST flags)
    message(FATAL_ERROR "the stores pull in ${other}: ${flags}")
  endif()
endforeach()
expect_order("${flags}" -lqov_stores -lqov_proto)
expect_order("${flags}" -lqov_stores -lgnutls)
