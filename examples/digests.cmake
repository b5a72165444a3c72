# check_digests(LIST ROOT): every file that LIST names (sha256sum's output:
# a digest, two spaces, a path) stands under ROOT with that SHA-256 digest;
# a FATAL_ERROR names the first that does not. Sets DIGEST_NAMES, in the
# caller, to the paths listed.
function(check_digests list root)
    file(STRINGS "${list}" lines)
    set(names)
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
            message(FATAL_ERROR "${list}: not a digest line: ${line}")
        endif()
        set(name "${CMAKE_MATCH_2}")
        set(digest "${CMAKE_MATCH_1}")
        list(APPEND names "${name}")
        if(NOT EXISTS "${root}/${name}")
            message(FATAL_ERROR "${name} was not written")
        endif()
        file(SHA256 "${root}/${name}" actual)
        if(NOT actual STREQUAL digest)
            message(FATAL_ERROR "${root}/${name} differs from the digest in ${list}: "
                                "SHA-256 ${actual} (after a change meant to alter it, write "
                                "the list anew from the native build: examples/README.md)")
        endif()
    endforeach()
    set(DIGEST_NAMES "${names}" PARENT_SCOPE)
endfunction()
