# Windows zip.
#
#   cmake --workflow --preset windows
#   cpack --preset win64-zip
#
# writes build/windows/sprite2bmp-<version>-win64.zip: a folder of the same
# name holding sprite2bmp.exe and spritearc.exe (statically linked,
# stripped), README.md, the licence, the manual pages as plain text
# (docs/CMakeLists.txt) and, in licenses/, the licences of the libraries
# linked into the programs: libspng, libwebp and zlib (spritearc), and MinGW-w64's
# runtime and threads library (both).

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

set(SPRITE2BMP_MINGW_LICENSE /usr/share/doc/mingw-w64-x86-64-dev/copyright)
if(EXISTS ${SPRITE2BMP_MINGW_LICENSE})
    install(FILES ${SPRITE2BMP_MINGW_LICENSE} DESTINATION licenses RENAME mingw-w64.txt)
endif()
if(SPRITE2BMP_SPRITEARC)
    install(FILES ${SPRITE2BMP_SPNG_LICENSE} DESTINATION licenses RENAME libspng.txt)
    install(FILES ${SPRITE2BMP_ZLIB_LICENSE} DESTINATION licenses RENAME zlib.txt)
    install(FILES ${SPRITE2BMP_WEBP_LICENSE} DESTINATION licenses RENAME libwebp.txt)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sprite2bmp developers")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)

include(CPack)
