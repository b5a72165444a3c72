# Windows zip.
#
#   cmake --workflow --preset windows
#   cpack --preset win64-zip
#
# writes build/windows/sprite2bmp-<version>-win64.zip: a folder of the same
# name holding sprite2bmp.exe (statically linked, stripped), README.md and
# the licence.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sprite2bmp developers")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)

include(CPack)
