# Converts the sample archive into a clean output directory.
#
#   cmake -DTOOL=sprite2bmp -DARCHIVE=sprites.arc -DOUTPUT=dir -P convert_sample.cmake
#
# The tool prints nothing and ends with status 1 when it converted everything
# and an option (here -o) was given, so 0 and 1 are success.
foreach(var TOOL ARCHIVE OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "convert_sample.cmake: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(COMMAND "${TOOL}" "-o:${OUTPUT}" "${ARCHIVE}" RESULT_VARIABLE status)
if(NOT status STREQUAL "0" AND NOT status STREQUAL "1")
    message(FATAL_ERROR "sprite2bmp ended with status ${status} on ${ARCHIVE}")
endif()
