# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, whose C++
# library has std::thread). Programs run here under Wine: see scripts/windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and packages only from the Windows side: those scripts/windows-deps.sh builds from
# Debian's sources (SELVOX_WINDOWS_DEPS) and anything installed under the mingw prefix are found,
# the Linux ones never are; pkg-config reads only the Windows libraries' files.
if(NOT SELVOX_WINDOWS_DEPS)
    set(SELVOX_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/win64-deps/prefix)
endif()
cmake_path(ABSOLUTE_PATH SELVOX_WINDOWS_DEPS NORMALIZE)
set(CMAKE_FIND_ROOT_PATH ${SELVOX_WINDOWS_DEPS} /usr/x86_64-w64-mingw32)
set(ENV{PKG_CONFIG_LIBDIR} ${SELVOX_WINDOWS_DEPS}/lib/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through Wine, in the prefix scripts/windows.sh prepares.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
