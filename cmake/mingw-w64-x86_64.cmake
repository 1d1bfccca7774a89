# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (posix threads, so std::thread and
# std::mutex work). Used by `make windows` and scripts/build-windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HALVORN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HALVORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and the prefix of scripts/build-windows-deps,
# never from the build machine's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORN_MINGW_TRIPLE})
if(HALVORN_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${HALVORN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One exe without mingw run-time DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run under Wine (see scripts/run-windows-tests).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
