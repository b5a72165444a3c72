# Debian package.
#
#   cmake --workflow --preset package
#
# builds the release configuration and writes build/release/
# sprite2bmp_<version>_<arch>.deb with the stripped binary, the manual page
# (compressed, as Debian wants) and the copyright file. The dependencies are
# computed by dpkg-shlibdeps, from dpkg-dev.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sprite2bmp developers")
set(CPACK_PACKAGE_CONTACT "sprite2bmp developers <sprite2bmp@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert sprite archives to 8-bit BMP pictures and masks")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sprite2bmp reads a sprite archive, a single file holding a block of RGB565\n"
    "colour palettes and a directory of 8-bit palette-indexed images, and writes\n"
    "every image as an uncompressed 8-bit BMP file with a 256-colour palette.\n"
    "\n"
    "Run-length coded images carry transparency: for each of them a mask BMP is\n"
    "written beside the picture, with transparent, half-transparent and opaque\n"
    "pixels told apart. Options choose the output directory, the file\n"
    "extensions, the mask colours and which outputs are written.\n"
    "\n"
    "The tool prints nothing; its exit status tells how the run ended.")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# Manual pages are installed plain and compressed in the package's staging
# tree, just before the package is made: gzip -9n, so that the package does
# not depend on the build time.
find_program(SPRITE2BMP_GZIP gzip)
set(SPRITE2BMP_COMPRESS_MANPAGES ${CMAKE_CURRENT_BINARY_DIR}/compress-manpages.cmake)
file(CONFIGURE OUTPUT ${SPRITE2BMP_COMPRESS_MANPAGES} @ONLY CONTENT [[
# Made by cmake/packaging.cmake: compresses the manual pages staged for the
# package.
if(NOT EXISTS "@SPRITE2BMP_GZIP@")
    message(FATAL_ERROR "gzip is needed to compress the manual pages")
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*")
foreach(page IN LISTS pages)
    if(page MATCHES "\\.gz$")
        continue()
    endif()
    execute_process(COMMAND "@SPRITE2BMP_GZIP@" -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
        message(FATAL_ERROR "gzip failed on ${page}")
    endif()
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${SPRITE2BMP_COMPRESS_MANPAGES})

include(CPack)
