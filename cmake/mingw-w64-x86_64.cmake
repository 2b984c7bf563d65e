# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, for std::thread), and runs what it built under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LANTERNWAY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LANTERNWAY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LANTERNWAY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LANTERNWAY_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LANTERNWAY_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and library stands alone: the compiler's runtime (libgcc,
# libstdc++, winpthread) is linked in, so nothing but Windows' own DLLs need be
# beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# add_test and test discovery start the programs through wine.
find_program(LANTERNWAY_WINE wine)
if(LANTERNWAY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LANTERNWAY_WINE})
endif()
