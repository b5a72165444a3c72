# Debian package.
#
#   cmake --workflow --preset package
#
# builds the release configuration in build/package (prefix /usr) and writes
# build/package/sprite2bmp_<version>_<arch>.deb with the stripped programs,
# their manual pages and the changelog (compressed, as Debian wants) and the
# copyright file. The dependencies are computed by dpkg-shlibdeps, from
# dpkg-dev; without it the package is not made.
#
# The source install (cmake --install build/release --strip) installs the same
# files, the manual pages and the changelog uncompressed.

# The changelog is Debian's: its newest entry, at the top, names the project
# version and the release date. A new version gets its entry there together
# with the VERSION and SPRITE2BMP_DATE in CMakeLists.txt; the configure step
# stops when they disagree.
set(SPRITE2BMP_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SPRITE2BMP_CHANGELOG})
file(STRINGS ${SPRITE2BMP_CHANGELOG} changelog_head LIMIT_COUNT 1)
file(STRINGS ${SPRITE2BMP_CHANGELOG} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
    message(FATAL_ERROR "${SPRITE2BMP_CHANGELOG}: the first line is not '${PROJECT_NAME} (VERSION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${SPRITE2BMP_CHANGELOG}: the newest entry is version ${CMAKE_MATCH_1}, "
                        "the project is ${PROJECT_VERSION}")
endif()
if(NOT changelog_trailer MATCHES "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "${SPRITE2BMP_CHANGELOG}: the newest entry has no ' -- NAME <ADDRESS>  DATE' line")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
math(EXPR day "${CMAKE_MATCH_1}")
foreach(number IN ITEMS month day)
    if(${number} LESS 10)
        set(${number} 0${${number}})
    endif()
endforeach()
if(NOT "${CMAKE_MATCH_3}-${month}-${day}" STREQUAL SPRITE2BMP_DATE)
    message(FATAL_ERROR "${SPRITE2BMP_CHANGELOG}: the newest entry is dated "
                        "${CMAKE_MATCH_3}-${month}-${day}, the release date is ${SPRITE2BMP_DATE}")
endif()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${SPRITE2BMP_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installed programs are stripped as Debian strips them: the symbols, and the
# .comment and .note sections, which only name the compiler. CMake's strip
# step (cmake --install --strip, and the package) runs this wrapper instead
# of strip itself.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_STRIP)
    if(NOT DEFINED CACHE{SPRITE2BMP_STRIP})
        set(SPRITE2BMP_STRIP ${CMAKE_STRIP} CACHE FILEPATH "The strip program the strip step runs")
    endif()
    set(strip_wrapper ${CMAKE_BINARY_DIR}/strip-sections)
    file(CONFIGURE OUTPUT ${strip_wrapper} @ONLY CONTENT [[
#!/bin/sh
# Made by cmake/packaging.cmake: strips installed programs.
exec "@SPRITE2BMP_STRIP@" --remove-section=.comment --remove-section=.note "$@"
]])
    file(CHMOD ${strip_wrapper} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_STRIP ${strip_wrapper} CACHE FILEPATH "Path to a program." FORCE)
endif()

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
    "The tool prints nothing; its exit status tells how the run ended. Its\n"
    "companion spritearc lists an archive's entries, tells which entry breaks\n"
    "and why, unpacks and packs archives as PNG images, and shows them as\n"
    "animated WebP previews, a gallery page for any browser and thumbnails in\n"
    "file managers.")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# Run by cpack for each package, before anything is staged: CPack would
# quietly make a package with an empty Depends without dpkg-shlibdeps.
set(SPRITE2BMP_CPACK_CONFIG ${CMAKE_CURRENT_BINARY_DIR}/cpack-config.cmake)
file(CONFIGURE OUTPUT ${SPRITE2BMP_CPACK_CONFIG} @ONLY CONTENT [[
# Made by cmake/packaging.cmake.
if(CPACK_GENERATOR STREQUAL "DEB")
    find_program(SPRITE2BMP_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT SPRITE2BMP_DPKG_SHLIBDEPS)
        message(FATAL_ERROR "dpkg-shlibdeps (from dpkg-dev) is needed to compute the package's "
                            "dependencies; install dpkg-dev")
    endif()
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${SPRITE2BMP_CPACK_CONFIG})

# Manual pages and the changelog are installed plain and compressed in the
# package's staging tree, just before the package is made: gzip -9n, so that
# the package does not depend on the build time.
find_program(SPRITE2BMP_GZIP gzip)
set(SPRITE2BMP_COMPRESS_DOCS ${CMAKE_CURRENT_BINARY_DIR}/compress-docs.cmake)
file(CONFIGURE OUTPUT ${SPRITE2BMP_COMPRESS_DOCS} @ONLY CONTENT [[
# Made by cmake/packaging.cmake: compresses the manual pages and the changelog
# staged for the package.
if(NOT EXISTS "@SPRITE2BMP_GZIP@")
    message(FATAL_ERROR "gzip is needed to compress the manual pages and the changelog")
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_DIRECTORY}/*/changelog")
foreach(file IN LISTS pages changelogs)
    if(file MATCHES "\\.gz$")
        continue()
    endif()
    execute_process(COMMAND "@SPRITE2BMP_GZIP@" -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
        message(FATAL_ERROR "gzip failed on ${file}")
    endif()
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${SPRITE2BMP_COMPRESS_DOCS})

include(CPack)
