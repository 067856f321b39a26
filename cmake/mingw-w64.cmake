# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64), the posix-threads
# variant, whose libstdc++ has std::thread and std::mutex. Used with -DQOV_STORES_ONLY=ON: ngtcp2 and
# GnuTLS have no Windows builds here. See scripts/portability.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost's header-only parts are the same for every target; the top-level CMakeLists.txt links this folder
# alone into the build, never the rest of the host's /usr/include.
set(QOV_BOOST_HEADERS /usr/include/boost CACHE PATH "The host's Boost headers (the boost/ folder itself)")
# The programs built are static, so they run without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
