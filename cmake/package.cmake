# make package: the Debian package natjoin_<version>_amd64.deb (the program,
# its manual page, the README, the changes and the licence) and, given the
# path of a built natjoin.exe in NATJOIN_WINDOWS_EXE,
# natjoin-<version>-windows-x86_64.zip (natjoin.exe, README.md, CHANGELOG.md,
# LICENSE).
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_PACKAGE_NAME natjoin)
set(CPACK_PACKAGE_VENDOR "the natjoin developers")
set(CPACK_PACKAGE_CONTACT "the natjoin developers <natjoin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "natural join of relations kept in one text file")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12)")
set(CPACK_PACKAGE_DESCRIPTION "natjoin reads a query and several relations from one text file, \
joins them left to right on the columns whose name and type agree, and writes a copy of the input \
followed by the joined relation.")
include(CPack)

if(NATJOIN_WINDOWS_EXE)
  set(staging ${PROJECT_BINARY_DIR}/windows-zip)
  file(MAKE_DIRECTORY ${staging})
  file(COPY ${NATJOIN_WINDOWS_EXE} ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${staging})
  file(WRITE ${PROJECT_BINARY_DIR}/CPackWindowsConfig.cmake "
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME natjoin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION \"${CPACK_PACKAGE_DESCRIPTION}\")
set(CPACK_PACKAGE_FILE_NAME natjoin-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INSTALL_CMAKE_PROJECTS \"\")
set(CPACK_INSTALLED_DIRECTORIES \"${staging};.\")
set(CPACK_OUTPUT_FILE_PREFIX \"${PROJECT_BINARY_DIR}\")
")
endif()
