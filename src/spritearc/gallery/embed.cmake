# Writes OUTPUT, a C++ file that holds the gallery page's parts from DIR
# (gallery.html, gallery.css, gallery.js) as string constants, so that the
# page spritearc writes needs no file installed beside it.
set(text "// Made by the build from src/spritearc/gallery: edit those files.\nnamespace s2b {\n")
foreach(part IN ITEMS Html:gallery.html Css:gallery.css Js:gallery.js)
    string(REPLACE ":" ";" part ${part})
    list(GET part 0 name)
    list(GET part 1 file)
    file(READ ${DIR}/${file} content)
    if(content MATCHES "\\)page\"")
        message(FATAL_ERROR "${DIR}/${file} holds )page\", which ends the string it is put in")
    endif()
    string(APPEND text "extern const char* const kGallery${name};\n"
                       "const char* const kGallery${name} = R\"page(${content})page\";\n")
endforeach()
string(APPEND text "} // namespace s2b\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
