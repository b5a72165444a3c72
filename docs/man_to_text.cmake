# A manual page as plain text: cmake -DMAN=man -DCOL=col -DPAGE=x.1
# -DTEXT=x.txt -P man_to_text.cmake. Formatted for 80 columns in ASCII, the
# overstrikes of bold and underline removed, tabs expanded, each line ended
# by CRLF (the text is for Windows).
foreach(var MAN COL PAGE TEXT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "man_to_text.cmake: ${var} is not set")
    endif()
endforeach()
set(ENV{LC_ALL} C)
set(ENV{MANWIDTH} 80)
set(ENV{MANPAGER} cat)
set(ENV{MAN_KEEP_FORMATTING} "")
execute_process(
    COMMAND ${MAN} -l ${PAGE}
    COMMAND ${COL} -bx
    OUTPUT_FILE ${TEXT}.part
    RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
    file(REMOVE ${TEXT}.part)
    message(FATAL_ERROR "man -l ${PAGE} | col -bx failed: ${statuses}")
endif()
file(SIZE ${TEXT}.part size)
if(size EQUAL 0)
    message(FATAL_ERROR "man -l ${PAGE} gave no text")
endif()
file(READ ${TEXT}.part text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT}.part "${text}")
file(RENAME ${TEXT}.part ${TEXT})
