# CMake's toolchain file for Debian's MinGW-w64 (i686, posix thread model):
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=mingw-i686.cmake -DCMAKE_PREFIX_PATH=<package prefix>
# (on Windows itself, in MSYS2's shell of the package's architecture, no toolchain file is needed).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
