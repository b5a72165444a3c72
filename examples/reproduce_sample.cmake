# Runs the sample generator and checks that it writes the committed archive.
#
#   cmake -DGENERATOR=make_sample -DEXPECTED=sprites.arc -DACTUAL=out.arc \
#         [-DEMULATOR=wine...] -P reproduce_sample.cmake
#
# EMULATOR, a list, runs the generator where the build made it for another
# system.
foreach(var GENERATOR EXPECTED ACTUAL)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "reproduce_sample.cmake: ${var} is not set")
    endif()
endforeach()

file(REMOVE "${ACTUAL}")
execute_process(COMMAND ${EMULATOR} "${GENERATOR}" "${ACTUAL}" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "make_sample ended with status ${status}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${EXPECTED}" "${ACTUAL}"
                RESULT_VARIABLE differs)
if(NOT differs STREQUAL "0")
    message(FATAL_ERROR "${ACTUAL} differs from the committed ${EXPECTED}; "
                        "regenerate it as examples/README.md says")
endif()
