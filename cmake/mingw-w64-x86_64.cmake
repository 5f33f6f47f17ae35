# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# so std::thread and std::mutex work) and a statically linked result: the test
# binaries run under Wine, or on a Windows machine, with no DLLs beside them.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DDORAZO_BUILD_GUI=OFF

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DORAZO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DORAZO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORAZO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DORAZO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DORAZO_MINGW_TRIPLET})
# Build tools come from the host; libraries, headers and packages only from the
# Windows sysroot, so that no Linux library or header leaks into the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable with the C and C++ runtimes and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run on the build machine through Wine (ctest, test discovery).
find_program(DORAZO_WINE_PROGRAM NAMES wine wine64)
if(DORAZO_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DORAZO_WINE_PROGRAM})
endif()
