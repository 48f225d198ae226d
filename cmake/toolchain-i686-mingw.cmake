# toolchain-i686-mingw.cmake: the 32-bit Windows build with mingw-w64 (Debian's
# g++-mingw-w64-i686), its programs run under Wine by ctest.
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-i686-mingw.cmake
# The path must be absolute: CMake reads the toolchain file again from inside
# its try_compile projects, where a relative path no longer resolves.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(IMGDEFL_MINGW_PREFIX i686-w64-mingw32)
# The -posix variants: the runtime stand-in and the test host use std::mutex,
# which the default win32 thread model of Debian's mingw g++ lacks.
set(CMAKE_C_COMPILER ${IMGDEFL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IMGDEFL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${IMGDEFL_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${IMGDEFL_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${IMGDEFL_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${IMGDEFL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test executable built here through Wine, in a prefix of the
# build folder's own (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
