# Toolchain for Windows x86-64 with Debian's mingw-w64: the -posix compilers (their libstdc++ has
# std::thread and std::mutex) and a static runtime, so an .exe needs no DLL beside it.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DFRESHEN_WINDOWS_DEPS=<folder scripts/windows-deps printed>
#
# Programs run under Wine through scripts/wine-run, so ctest runs the .exe tests here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# The cross-built libraries (libcurl, libzstd, libarchive, GoogleTest) and Debian's mingw ones
# (zlib, libgcrypt); nothing is looked up on the build machine but programs.
set(FRESHEN_WINDOWS_DEPS "" CACHE PATH "Folder of the cross-built libraries (scripts/windows-deps prints it)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRESHEN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${FRESHEN_WINDOWS_DEPS} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

get_filename_component(_freshen_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_freshen_root}/scripts/wine-run)
