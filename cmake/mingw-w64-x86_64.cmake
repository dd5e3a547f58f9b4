# Cross build of the 64-bit Windows DLL with mingw-w64 (posix threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QRM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QRM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QRM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QRM_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QRM_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${QRM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static every binary would also need libwinpthread-1.dll and the gcc runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests of the Windows build run under Wine (Debian's bookworm has `wine`, not `wine64`, on PATH).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
