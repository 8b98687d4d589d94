# 32-bit Windows console build with Debian's MinGW-w64 cross compiler
# (package g++-mingw-w64-i686); its programs run here under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model: GoogleTest needs std::mutex.
find_program(BODYWELD_MINGW_CXX i686-w64-mingw32-g++-posix)
if(NOT BODYWELD_MINGW_CXX)
  message(FATAL_ERROR "The Windows build needs the MinGW-w64 cross compiler i686-w64-mingw32-g++-posix: "
                      "sudo apt-get install g++-mingw-w64-i686")
endif()
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${BODYWELD_MINGW_CXX})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# Every processor that runs a Windows still supported has SSE2; the searches
# through a page are several times faster with it.
set(CMAKE_CXX_FLAGS_INIT -msse2)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
