# Windows zip.
#
#   cmake --workflow --preset windows
#   cpack --preset win64-zip
#
# writes build/windows/sprite2bmp-<version>-win64.zip: a folder of the same
# name holding sprite2bmp.exe and spritearc.exe (statically linked,
# stripped), a short README for Windows (README-windows.txt) beside the
# project's README.md, the licence, the manual pages as plain text
# (docs/CMakeLists.txt), the sample archive in examples/ and, in licenses/,
# the licences of the libraries linked into the programs: libspng,
# libdeflate, libwebp and zlib (spritearc), and MinGW-w64's runtime and
# threads library (both). Every text file has Windows line ends (CRLF), as
# Notepad before Windows 10 shows them.

# Installs the text file src as DESTINATION/name with CRLF line ends.
set(SPRITE2BMP_WINDOWS_TEXT ${CMAKE_BINARY_DIR}/windows-text)
function(sprite2bmp_install_text src destination name)
    file(READ ${src} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${SPRITE2BMP_WINDOWS_TEXT}/${destination}/${name} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    install(FILES ${SPRITE2BMP_WINDOWS_TEXT}/${destination}/${name} DESTINATION ${destination})
endfunction()

configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt
               ${SPRITE2BMP_WINDOWS_TEXT}/README-windows.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${SPRITE2BMP_WINDOWS_TEXT}/README-windows.txt DESTINATION .)
sprite2bmp_install_text(${PROJECT_SOURCE_DIR}/README.md . README.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    sprite2bmp_install_text(${PROJECT_SOURCE_DIR}/LICENSE . LICENSE)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/sprites.arc DESTINATION examples)

set(SPRITE2BMP_MINGW_LICENSE /usr/share/doc/mingw-w64-x86-64-dev/copyright)
if(EXISTS ${SPRITE2BMP_MINGW_LICENSE})
    sprite2bmp_install_text(${SPRITE2BMP_MINGW_LICENSE} licenses mingw-w64.txt)
endif()
if(SPRITE2BMP_SPRITEARC)
    sprite2bmp_install_text(${SPRITE2BMP_SPNG_LICENSE} licenses libspng.txt)
    sprite2bmp_install_text(${SPRITE2BMP_DEFLATE_LICENSE} licenses libdeflate.txt)
    sprite2bmp_install_text(${SPRITE2BMP_WEBP_LICENSE} licenses libwebp.txt)
    sprite2bmp_install_text(${SPRITE2BMP_ZLIB_LICENSE} licenses zlib.txt)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sprite2bmp developers")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)

include(CPack)
