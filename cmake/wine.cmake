# The wine prefix of a Windows cross build: made once, at configure time, in
# the build directory, so that the programs that the build and the tests run
# under wine find it ready. Wine makes a prefix non-interactively; it needs
# no display.
#
# The windows test preset runs a failed test once more: now and then (about
# one test start in several thousand, with eight at once) wine ends a program
# before it has run, in a few hundredths of a second and without a word; a
# test that fails in earnest fails twice.
set(SPRITE2BMP_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
if(NOT EXISTS ${SPRITE2BMP_WINEPREFIX}/system.reg)
    message(STATUS "Making the wine prefix ${SPRITE2BMP_WINEPREFIX}")
    execute_process(
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
        OUTPUT_FILE ${CMAKE_BINARY_DIR}/wineboot.log
        ERROR_FILE ${CMAKE_BINARY_DIR}/wineboot.log
        RESULT_VARIABLE status)
    # The prefix is complete on disk when the wine server has ended.
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${SPRITE2BMP_WINEPREFIX}
                ${SPRITE2BMP_WINESERVER} -w)
    if(NOT status STREQUAL "0" OR NOT EXISTS ${SPRITE2BMP_WINEPREFIX}/system.reg)
        message(FATAL_ERROR "wineboot failed (${status}), see ${CMAKE_BINARY_DIR}/wineboot.log")
    endif()
endif()
