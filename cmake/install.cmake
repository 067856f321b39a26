# What `cmake --install` puts under the prefix: the libraries with their headers, the QovLink CMake
# package, a pkg-config file per library and the licence. The programs are installed by tools/.

include(CMakePackageConfigHelpers)

set(QOV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QovLink)
set(QOV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(qov_libraries)
foreach(lib qov_common qov_proto qov_stores qov_p2p qov_host qov_client)
  if(TARGET ${lib})
    list(APPEND qov_libraries ${lib})
  endif()
endforeach()

install(TARGETS ${qov_libraries} EXPORT QovLinkTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The C interface's shared library: the versioned file and its SONAME link are what an app needs at run time,
# the unversioned link and the header only to build against it.
if(TARGET qov_link_client)
  # An export set of its own: a C program finds it (find_package(QovLink COMPONENTS C)) without the C++
  # archives' dependencies, Boost first.
  install(TARGETS qov_link_client EXPORT QovLinkCTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/capi/include/qov_link.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)
endif()
foreach(dir common link-proto stores p2p host client)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)
endforeach()

install(EXPORT QovLinkTargets NAMESPACE qov:: FILE QovLinkTargets.cmake DESTINATION ${QOV_CMAKE_DIR}
        COMPONENT development)
if(TARGET qov_link_client)
  install(EXPORT QovLinkCTargets NAMESPACE qov:: FILE QovLinkCTargets.cmake DESTINATION ${QOV_CMAKE_DIR}
          COMPONENT development)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QovLinkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QovLinkConfig.cmake INSTALL_DESTINATION ${QOV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QovLinkConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QovLinkConfig.cmake ${PROJECT_BINARY_DIR}/QovLinkConfigVersion.cmake
        DESTINATION ${QOV_CMAKE_DIR} COMPONENT development)

# The .pc files find the prefix from where they lie (pkg-config's ${pcfiledir}), so an installed tree can
# be moved or installed with `cmake --install --prefix` and still name its own folders.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QOV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QOV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${QOV_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(QOV_PC_PREFIX "\${pcfiledir}/${up}")
  set(QOV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QOV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QOV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# qov_pkg_config(<module> <library> DESCRIPTION <text> [REQUIRES ...] [REQUIRES_PRIVATE ...] [CFLAGS ...]
#                [LIBS_PRIVATE ...])
# The archives are static: what they need only to link (ngtcp2, GnuTLS, threads) is private, and
# `pkg-config --static --libs` names it.
function(qov_pkg_config module library)
  cmake_parse_arguments(PC "" "DESCRIPTION" "REQUIRES;REQUIRES_PRIVATE;CFLAGS;LIBS_PRIVATE" ${ARGN})
  if(NOT TARGET ${library})
    return()
  endif()
  set(requires)
  foreach(r ${PC_REQUIRES})
    # Built together, so only the same version fits.
    list(APPEND requires "${r} = ${PROJECT_VERSION}")
  endforeach()
  list(JOIN requires ", " PC_REQUIRES)
  list(JOIN PC_REQUIRES_PRIVATE " " PC_REQUIRES_PRIVATE)
  list(JOIN PC_CFLAGS " " PC_CFLAGS)
  list(JOIN PC_LIBS_PRIVATE " " PC_LIBS_PRIVATE)
  set(PC_MODULE ${module})
  set(PC_LIBRARY ${library})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qov.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc DESTINATION ${QOV_PKGCONFIG_DIR}
          COMPONENT development)
endfunction()

qov_pkg_config(qov-common qov_common DESCRIPTION "qov-mobile link: error type and the compiled copy of Asio"
               CFLAGS -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED LIBS_PRIVATE -pthread)
qov_pkg_config(qov-proto qov_proto DESCRIPTION "qov-mobile link: messages and the frame codec"
               REQUIRES qov-common)
qov_pkg_config(qov-stores qov_stores DESCRIPTION "qov-mobile link: the history and spool stores"
               REQUIRES qov-proto qov-common REQUIRES_PRIVATE gnutls)
qov_pkg_config(qov-p2p qov_p2p DESCRIPTION "qov-mobile link: peer-to-peer QUIC endpoints dialled by public key"
               REQUIRES qov-common REQUIRES_PRIVATE libngtcp2 libngtcp2_crypto_gnutls gnutls)
qov_pkg_config(qov-host qov_host DESCRIPTION "qov-mobile link: the host's link service and its stores"
               REQUIRES qov-stores qov-proto qov-p2p qov-common REQUIRES_PRIVATE gnutls)
# The shared library holds everything it uses but the system's libraries, which it names itself (DT_NEEDED):
# a C program needs no more than -lqov_link_client.
qov_pkg_config(qov-link-client qov_link_client DESCRIPTION "qov-mobile link: the phone's client as a C interface (qov_link.h)")
qov_pkg_config(qov-client qov_client DESCRIPTION "qov-mobile link: the phone's client (LinkClient)"
               REQUIRES qov-proto qov-p2p qov-common)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
