# Converts the sample archive into a clean output directory and checks that
# it holds exactly the files listed in the digest list, each with its SHA-256
# digest. The list is sha256sum's output for the pictures and masks of the
# sample (`sha256sum -c` checks it by hand in the output directory).
#
#   cmake -DTOOL=sprite2bmp -DARCHIVE=sprites.arc -DOUTPUT=dir \
#         -DDIGESTS=sprites.sha256 [-DEMULATOR=wine...] -P check_sample.cmake
#
# EMULATOR, a list, runs the tool where the build made it for another system.
foreach(var TOOL ARCHIVE OUTPUT DIGESTS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_sample.cmake: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(COMMAND ${EMULATOR} "${TOOL}" "-o:${OUTPUT}" "${ARCHIVE}" RESULT_VARIABLE status)
if(NOT status STREQUAL "1")
    message(FATAL_ERROR "sprite2bmp ended with status ${status} on ${ARCHIVE}, not 1")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/digests.cmake)
check_digests("${DIGESTS}" "${OUTPUT}")
set(wanted ${DIGEST_NAMES})

file(GLOB present RELATIVE "${OUTPUT}" "${OUTPUT}/*")
list(SORT present)
list(SORT wanted)
if(NOT present STREQUAL wanted)
    message(FATAL_ERROR "${OUTPUT} holds ${present}, not ${wanted}")
endif()
message(STATUS "check_sample: ${OUTPUT} holds the ${DIGESTS} files")
