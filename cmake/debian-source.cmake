# sprite2bmp_debian_source(SOURCE PACKAGE DIR): Debian's source package
# SOURCE unpacked into DIR with apt-get source (which needs dpkg-dev), of the
# version of the installed binary package PACKAGE when there is one, else of
# the archive's current version.
#
# apt-get reads a sources list of its own in DIR: every deb line and deb822
# stanza of the machine's lists (/etc/apt/sources.list and *.list, *.sources
# in /etc/apt/sources.list.d) taken as deb-src, with its own package lists
# and cache. The machine's apt configuration, lists and keys are only read;
# no root is needed.
function(sprite2bmp_debian_source source package dir)
    find_program(SPRITE2BMP_APT_GET apt-get NO_CMAKE_FIND_ROOT_PATH)
    find_program(SPRITE2BMP_DPKG_SOURCE dpkg-source NO_CMAKE_FIND_ROOT_PATH)
    if(NOT SPRITE2BMP_APT_GET OR NOT SPRITE2BMP_DPKG_SOURCE)
        message(FATAL_ERROR "apt-get source ${source} needs apt and dpkg-dev")
    endif()

    set(apt ${dir}/apt)
    file(REMOVE_RECURSE ${apt})
    file(MAKE_DIRECTORY ${apt}/sources.list.d ${apt}/lists/partial ${apt}/cache/archives/partial)
    file(WRITE ${apt}/sources.list "")

    file(GLOB lists /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    set(one_line "")
    foreach(list IN LISTS lists)
        file(STRINGS ${list} lines REGEX "^[ \t]*deb[ \t]")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*deb[ \t]" "deb-src " line "${line}")
            string(APPEND one_line "${line}\n")
        endforeach()
    endforeach()
    file(WRITE ${apt}/sources.list.d/host.list "${one_line}")

    file(GLOB stanza_files /etc/apt/sources.list.d/*.sources)
    foreach(stanzas IN LISTS stanza_files)
        file(READ ${stanzas} text)
        string(REGEX REPLACE "(^|\n)Types:[^\n]*" "\\1Types: deb-src" text "${text}")
        get_filename_component(name ${stanzas} NAME)
        file(WRITE ${apt}/sources.list.d/${name} "${text}")
    endforeach()

    set(options
        -o Dir::Etc::sourcelist=${apt}/sources.list
        -o Dir::Etc::sourceparts=${apt}/sources.list.d
        -o Dir::State::Lists=${apt}/lists
        -o Dir::Cache=${apt}/cache
        -q)

    set(wanted ${source})
    execute_process(
        COMMAND dpkg-query -W -f=\${source:Version} ${package}
        OUTPUT_VARIABLE version
        RESULT_VARIABLE status
        ERROR_QUIET)
    if(status EQUAL 0 AND version)
        set(wanted ${source}=${version})
    endif()

    message(STATUS "Fetching Debian's source package ${wanted} into ${dir}")
    execute_process(
        COMMAND ${SPRITE2BMP_APT_GET} ${options} update
        OUTPUT_FILE ${dir}/apt-get.log
        ERROR_FILE ${dir}/apt-get.log
        RESULT_VARIABLE status)
    if(status EQUAL 0)
        execute_process(
            COMMAND ${SPRITE2BMP_APT_GET} ${options} source ${wanted}
            WORKING_DIRECTORY ${dir}
            OUTPUT_FILE ${dir}/apt-get-source.log
            ERROR_FILE ${dir}/apt-get-source.log
            RESULT_VARIABLE status)
    endif()
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "apt-get source ${wanted} failed (${status}): see ${dir}/apt-get.log "
                            "and ${dir}/apt-get-source.log, or set SPRITE2BMP_SPNG_SOURCE")
    endif()
endfunction()

# sprite2bmp_source_tree(OUT SOURCE PACKAGE MARKER [GIVEN]): the top of an
# unpacked source tree of SOURCE, set in OUT: GIVEN when it is not empty (a
# tree the user named), else the tree found in the build's debian-source
# directory by MARKER (a path inside it, such as src/webp), fetched there
# with sprite2bmp_debian_source when it is missing.
function(sprite2bmp_source_tree out source package marker)
    set(given "${ARGN}")
    if(given)
        set(${out} ${given} PARENT_SCOPE)
        return()
    endif()
    set(debian_source ${CMAKE_BINARY_DIR}/debian-source)
    file(GLOB found LIST_DIRECTORIES true ${debian_source}/${source}-*/${marker})
    if(NOT found)
        sprite2bmp_debian_source(${source} ${package} ${debian_source})
        file(GLOB found LIST_DIRECTORIES true ${debian_source}/${source}-*/${marker})
    endif()
    if(NOT found)
        message(FATAL_ERROR "apt-get source ${source} left no ${source}-*/${marker} in ${debian_source}")
    endif()
    list(GET found 0 found)
    string(LENGTH "${found}" length)
    string(LENGTH "/${marker}" tail)
    math(EXPR length "${length} - ${tail}")
    string(SUBSTRING "${found}" 0 ${length} top)
    set(${out} ${top} PARENT_SCOPE)
endfunction()
