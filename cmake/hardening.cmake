# Hardened optimised builds on Linux, the tool's release and package builds
# among them: the flags Debian's dpkg-buildflags gives for hardening
# (fortified string and memory functions, strong stack protector, format
# string checks, position-independent executables, read-only relocations
# bound at start-up). The sanitizer and fuzz builds bring their own
# instrumentation and go without.

option(SPRITE2BMP_HARDENING "Build with Debian's hardening flags (Linux, optimised builds)" ON)

if(SPRITE2BMP_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT SPRITE2BMP_SANITIZE
   AND NOT SPRITE2BMP_FUZZ)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    # Fortification needs the optimiser.
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
    add_link_options(LINKER:-z,relro,-z,now)
endif()
