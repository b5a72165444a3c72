# spritearc's libraries for the Windows cross build (cmake/mingw-w64.cmake):
#
# - CLI11 and nlohmann-json are header-only: their folders CLI and nlohmann
#   are copied from the host's include directory into the build directory,
#   which is all the cross compiler is given of it (the host's whole include
#   directory would bring glibc's headers in), and so is stb_rect_pack.h
#   (libstb-dev);
# - libspng is built here, static, from Debian's source package, which
#   configure fetches into the build directory with apt-get source (through
#   a private sources list: the machine's own deb lines read as deb-src, its
#   apt configuration left as it is); it is one C file and its header;
# - libwebp (the encoder, its animation muxer and, for the tests, the
#   demuxer) is built here too, static, from Debian's source package in the
#   same way: its C files of src/{dec,enc,dsp,utils,mux,demux};
# - zlib is Debian's libz-mingw-w64-dev, linked static so that the programs
#   need no zlib1.dll.
#
# Each defines the target the native build gets from its package:
# CLI11::CLI11, nlohmann_json::nlohmann_json, spritearc_spng, spritearc_deflate,
# spritearc_webp and spritearc_webpdemux. The licence texts of libspng,
# libdeflate, libwebp and zlib go
# into the zip (cmake/packaging-windows.cmake).
#
# SPRITE2BMP_SPNG_SOURCE and SPRITE2BMP_WEBP_SOURCE, set to an unpacked
# source tree, skip the fetch.

enable_language(C)

# The header-only libraries.
set(SPRITE2BMP_HOST_INCLUDE /usr/include CACHE PATH
    "The host's include directory, where CLI11 and nlohmann-json are installed")
set(SPRITE2BMP_HEADER_ONLY ${CMAKE_BINARY_DIR}/header-only)
foreach(folder CLI nlohmann)
    if(NOT IS_DIRECTORY ${SPRITE2BMP_HOST_INCLUDE}/${folder})
        message(FATAL_ERROR "${SPRITE2BMP_HOST_INCLUDE}/${folder} is missing: "
                            "install libcli11-dev and nlohmann-json3-dev")
    endif()
    file(REMOVE_RECURSE ${SPRITE2BMP_HEADER_ONLY}/${folder})
    file(COPY ${SPRITE2BMP_HOST_INCLUDE}/${folder} DESTINATION ${SPRITE2BMP_HEADER_ONLY})
endforeach()
# stb's rectangle packer (libstb-dev), one header, found there by the
# sprite sheet's find_path.
if(NOT EXISTS ${SPRITE2BMP_HOST_INCLUDE}/stb/stb_rect_pack.h)
    message(FATAL_ERROR "${SPRITE2BMP_HOST_INCLUDE}/stb/stb_rect_pack.h is missing: install libstb-dev")
endif()
file(COPY ${SPRITE2BMP_HOST_INCLUDE}/stb/stb_rect_pack.h DESTINATION ${SPRITE2BMP_HEADER_ONLY}/stb)
set(STB_RECT_PACK_DIR ${SPRITE2BMP_HEADER_ONLY}/stb CACHE PATH "stb_rect_pack.h's folder" FORCE)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${SPRITE2BMP_HEADER_ONLY})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${SPRITE2BMP_HEADER_ONLY})

# zlib, the static archive alone.
find_path(SPRITE2BMP_ZLIB_INCLUDE zlib.h)
find_library(SPRITE2BMP_ZLIB NAMES libz.a)
if(NOT SPRITE2BMP_ZLIB_INCLUDE OR NOT SPRITE2BMP_ZLIB)
    message(FATAL_ERROR "zlib for MinGW-w64 is missing: install libz-mingw-w64-dev")
endif()
set(SPRITE2BMP_ZLIB_LICENSE /usr/share/doc/libz-mingw-w64-dev/copyright)
# find_package(ZLIB) finds this archive too, not the DLL's import library.
set(ZLIB_LIBRARY ${SPRITE2BMP_ZLIB} CACHE FILEPATH "zlib, static" FORCE)
set(ZLIB_INCLUDE_DIR ${SPRITE2BMP_ZLIB_INCLUDE} CACHE PATH "zlib's header" FORCE)

include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

# libspng's source: Debian's source package of the version the host has
# installed (libspng-dev), else the archive's current one.
set(SPRITE2BMP_SPNG_SOURCE "" CACHE PATH "An unpacked libspng source tree (fetched when empty)")
sprite2bmp_source_tree(spng_source libspng libspng-dev spng "${SPRITE2BMP_SPNG_SOURCE}")
if(NOT EXISTS ${spng_source}/spng/spng.c OR NOT EXISTS ${spng_source}/LICENSE)
    message(FATAL_ERROR "${spng_source} holds no spng/spng.c and LICENSE")
endif()
set(SPRITE2BMP_SPNG_LICENSE ${spng_source}/LICENSE)
message(STATUS "libspng from ${spng_source}")

# Built as Debian builds it (without its SIMD filters), static: SPNG_STATIC
# keeps spng.h from declaring its functions as DLL imports.
add_library(spritearc_spng STATIC ${spng_source}/spng/spng.c)
target_include_directories(spritearc_spng SYSTEM PUBLIC ${spng_source}/spng ${SPRITE2BMP_ZLIB_INCLUDE})
target_compile_definitions(spritearc_spng PUBLIC SPNG_STATIC PRIVATE SPNG_DISABLE_OPT)
target_compile_options(spritearc_spng PRIVATE -w)
target_link_libraries(spritearc_spng PUBLIC ${SPRITE2BMP_ZLIB})

# libwebp's source: Debian's source package, as libspng's.
set(SPRITE2BMP_WEBP_SOURCE "" CACHE PATH "An unpacked libwebp source tree (fetched when empty)")
sprite2bmp_source_tree(webp_source libwebp libwebp-dev src/webp "${SPRITE2BMP_WEBP_SOURCE}")
if(NOT EXISTS ${webp_source}/src/webp/encode.h OR NOT EXISTS ${webp_source}/COPYING)
    message(FATAL_ERROR "${webp_source} holds no src/webp/encode.h and COPYING")
endif()
set(SPRITE2BMP_WEBP_LICENSE ${webp_source}/COPYING)
message(STATUS "libwebp from ${webp_source}")

# The codec's C files, with sharpyuv, which the encoder calls, compiled
# for the target's baseline (SSE2; the SSE4.1 files compile to nothing
# without -msse4.1), without threads.
file(GLOB webp_codec
    ${webp_source}/src/dec/*.c ${webp_source}/src/enc/*.c ${webp_source}/src/dsp/*.c
    ${webp_source}/src/utils/*.c ${webp_source}/sharpyuv/*.c)
file(GLOB webp_mux ${webp_source}/src/mux/*.c)
file(GLOB webp_demux ${webp_source}/src/demux/*.c)
add_library(spritearc_webp_codec STATIC ${webp_codec})
target_include_directories(spritearc_webp_codec SYSTEM PUBLIC ${webp_source}/src)
target_include_directories(spritearc_webp_codec PRIVATE ${webp_source})
target_compile_options(spritearc_webp_codec PRIVATE -w)
add_library(spritearc_webp STATIC ${webp_mux})
target_include_directories(spritearc_webp PRIVATE ${webp_source})
target_compile_options(spritearc_webp PRIVATE -w)
target_link_libraries(spritearc_webp PUBLIC spritearc_webp_codec)
add_library(spritearc_webpdemux STATIC ${webp_demux})
target_include_directories(spritearc_webpdemux PRIVATE ${webp_source})
target_compile_options(spritearc_webpdemux PRIVATE -w)
target_link_libraries(spritearc_webpdemux PUBLIC spritearc_webp_codec)
# libdeflate (spritearc's strongest compression), which Debian also builds
# for Linux only: from Debian's source package the same way, static, its
# portable code and the x86 code it picks at run time.
set(SPRITE2BMP_DEFLATE_SOURCE "" CACHE PATH "An unpacked libdeflate source tree (fetched when empty)")
sprite2bmp_source_tree(deflate_source libdeflate libdeflate-dev lib "${SPRITE2BMP_DEFLATE_SOURCE}")
if(NOT EXISTS ${deflate_source}/libdeflate.h OR NOT EXISTS ${deflate_source}/COPYING)
    message(FATAL_ERROR "${deflate_source} holds no libdeflate.h and COPYING")
endif()
set(SPRITE2BMP_DEFLATE_LICENSE ${deflate_source}/COPYING)
message(STATUS "libdeflate from ${deflate_source}")
file(GLOB deflate_c ${deflate_source}/lib/*.c ${deflate_source}/lib/x86/*.c)
add_library(spritearc_deflate STATIC ${deflate_c})
target_include_directories(spritearc_deflate SYSTEM PUBLIC ${deflate_source})
target_compile_options(spritearc_deflate PRIVATE -w)
