# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler
# (g++-mingw-w64-x86-64-posix), the tests run under wine (wine64):
#
#   cmake --workflow --preset windows
#
# Every program is linked statically, so that sprite2bmp.exe and the test
# programs need no DLL beside them. The programs run under wine with their
# own prefix in the build directory (made at configure time, see
# cmake/wine.cmake), quiet and without a display.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SPRITE2BMP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SPRITE2BMP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SPRITE2BMP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SPRITE2BMP_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SPRITE2BMP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian installs the 64-bit loader outside PATH.
find_program(SPRITE2BMP_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
find_program(SPRITE2BMP_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
if(SPRITE2BMP_WINE64 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # WINEPREFIX is the build directory's own prefix; DLL overrides keep the
    # prefix from offering to install .NET and HTML support.
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= ${SPRITE2BMP_WINE64})
endif()
