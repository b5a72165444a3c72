# spritearc on the sample archive, against what the native Linux build gives:
#
#   cmake -DTOOL=spritearc -DARCHIVE=sprites.arc -DWORK=dir \
#         -DDIGESTS=spritearc.sha256 [-DEMULATOR=wine...] -P check_spritearc_sample.cmake
#
# In a clean WORK it runs, on a copy of the archive named sprites.arc:
#
# - `list --json sprites.arc` and `check sprites.arc`, their output saved as
#   list.json and check.txt, line ends as LF and path separators as '/';
# - `unpack --rgba -o unpacked sprites.arc`;
# - `pack --base sprites.arc -o repacked.arc unpacked`, which must give the
#   archive back byte for byte;
# - `check` on the archive cut short, which must end with status 3;
#
# and checks list.json, check.txt and every file of unpacked/ (the PNG files
# and the manifest) against the SHA-256 digests in DIGESTS, which hold what
# the Linux build writes (`sha256sum` of those files). The Windows build runs
# it under wine: the same JSON, pictures and manifest on both systems.
#
# EMULATOR, a list, runs the tool where the build made it for another system.
foreach(var TOOL ARCHIVE WORK DIGESTS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_spritearc_sample.cmake: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY_FILE "${ARCHIVE}" "${WORK}/sprites.arc")

# Runs spritearc in WORK; fails unless it ends with the status wanted.
function(spritearc wanted out)
    execute_process(COMMAND ${EMULATOR} "${TOOL}" ${ARGN}
                    WORKING_DIRECTORY "${WORK}"
                    RESULT_VARIABLE status
                    OUTPUT_VARIABLE text
                    ERROR_VARIABLE messages)
    if(NOT status STREQUAL wanted)
        message(FATAL_ERROR "spritearc ${ARGN} ended with status ${status}, not ${wanted}:\n"
                            "${messages}")
    endif()
    # Text mode on Windows writes CRLF; a JSON string writes the separator
    # '\' as "\\".
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\\\\" "/" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

spritearc(0 json list --json sprites.arc)
file(WRITE "${WORK}/list.json" "${json}")
spritearc(0 line check sprites.arc)
file(WRITE "${WORK}/check.txt" "${line}")
spritearc(0 ignored unpack --rgba --quiet -o unpacked sprites.arc)

include(${CMAKE_CURRENT_LIST_DIR}/digests.cmake)
check_digests("${DIGESTS}" "${WORK}")
set(wanted)
foreach(name IN LISTS DIGEST_NAMES)
    if(name MATCHES "^unpacked/(.+)$")
        list(APPEND wanted "${CMAKE_MATCH_1}")
    endif()
endforeach()
file(GLOB present RELATIVE "${WORK}/unpacked" "${WORK}/unpacked/*")
list(SORT present)
list(SORT wanted)
if(NOT present STREQUAL wanted)
    message(FATAL_ERROR "${WORK}/unpacked holds ${present}, not ${wanted}")
endif()

spritearc(0 ignored pack --base sprites.arc -o repacked.arc unpacked)
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/sprites.arc"
                        "${WORK}/repacked.arc"
                RESULT_VARIABLE differs)
if(NOT differs STREQUAL "0")
    message(FATAL_ERROR "pack --base of the unpacked sample is not the sample archive")
endif()

# Cut inside the third entry's record.
execute_process(COMMAND head -c 7000 "${WORK}/sprites.arc" OUTPUT_FILE "${WORK}/cut.arc"
                RESULT_VARIABLE status)
file(SIZE "${WORK}/cut.arc" size)
if(NOT status STREQUAL "0" OR NOT size EQUAL 7000)
    message(FATAL_ERROR "head -c could not cut the archive to 7000 bytes")
endif()
spritearc(3 line check cut.arc)
message(STATUS "check_spritearc_sample: list, check, unpack and pack --base give the Linux "
               "build's results; check of a cut archive ends with status 3")
