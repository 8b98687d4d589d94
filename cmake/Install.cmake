# Install rules and packages: a .deb and a .tar.gz from the native build, a
# .zip from the Windows build. The version is the project's.

include(GNUInstallDirs)

# The manual, in English and in German.
configure_file(${PROJECT_SOURCE_DIR}/man/bodyweld.1.in ${PROJECT_BINARY_DIR}/bodyweld.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/man/de/bodyweld.1.in ${PROJECT_BINARY_DIR}/de/bodyweld.1 @ONLY)

if(WIN32)
  # A Windows user unpacks one folder: the program, its guides in German and
  # in English, the documents and the examples side by side.
  set(bodyweld_program_dir .)
  set(bodyweld_doc_dir .)
  foreach(guide IN ITEMS Anleitung Guide)
    configure_file(${PROJECT_SOURCE_DIR}/doc/${guide}.html.in ${PROJECT_BINARY_DIR}/${guide}.html @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${guide}.html DESTINATION .)
  endforeach()
  # Its documents are for a Windows user, as text files Notepad opens: a
  # short README.txt that leads to the guides (the README.md is the
  # developers'), the changelog as plain text and the licence, all with
  # Windows' CR LF line ends.
  include(${PROJECT_SOURCE_DIR}/cmake/windows_texts.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/doc/README-Windows.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt)
  windows_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/CHANGELOG.txt)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_BINARY_DIR}/CHANGELOG.txt
          DESTINATION .)
  # The examples' list names its pages as a Windows user types them, with
  # \ and CR LF; the repository's own list is the Linux one.
  install(DIRECTORY examples DESTINATION . PATTERN list.txt EXCLUDE)
  windows_list(${PROJECT_SOURCE_DIR}/examples/list.txt ${PROJECT_BINARY_DIR}/examples/list.txt)
  install(FILES ${PROJECT_BINARY_DIR}/examples/list.txt DESTINATION examples)
else()
  set(bodyweld_program_dir ${CMAKE_INSTALL_BINDIR})
  set(bodyweld_doc_dir ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_BINARY_DIR}/bodyweld.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/de/bodyweld.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/de/man1)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${bodyweld_doc_dir})
  install(DIRECTORY examples DESTINATION ${bodyweld_doc_dir})
endif()

install(TARGETS bodyweld RUNTIME DESTINATION ${bodyweld_program_dir})

# Who answers for the packages: a packager sets their own.
set(BODYWELD_MAINTAINER "bodyweld developers <bodyweld@example.org>" CACHE STRING
    "The packages' maintainer, as Name <address>")

# Debian's own layout for the .deb (cpack asks for it, package_options.cmake):
# the licence as a machine-readable copyright file, the changelog in Debian's
# form, and the manual pages and larger documents gzipped.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" permission)
string(SUBSTRING "${licence}" ${permission} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
include(${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake)
debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/changelog "${BODYWELD_MAINTAINER}")
install(CODE "set(bodyweld_doc_dir ${bodyweld_doc_dir})
  set(bodyweld_program ${bodyweld_program_dir}/$<TARGET_FILE_NAME:bodyweld>)
  set(bodyweld_objcopy ${CMAKE_OBJCOPY})
  set(bodyweld_debian_documents ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog)
  set(bodyweld_debian_compressed ${CMAKE_INSTALL_MANDIR}/man1/bodyweld.1 ${CMAKE_INSTALL_MANDIR}/de/man1/bodyweld.1
      ${bodyweld_doc_dir}/README.md)")
install(CODE [[
  if(BODYWELD_DEBIAN_LAYOUT)
    set(doc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bodyweld_doc_dir}")
    # The compilers' names and versions, which the program has no use for.
    execute_process(COMMAND ${bodyweld_objcopy} --remove-section=.comment
                            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bodyweld_program}" COMMAND_ERROR_IS_FATAL ANY)
    # The licence is the copyright file's, and the changelog Debian's own.
    file(REMOVE ${doc}/LICENSE ${doc}/CHANGELOG.md)
    file(COPY ${bodyweld_debian_documents} DESTINATION ${doc})
    foreach(file IN LISTS bodyweld_debian_compressed ITEMS ${bodyweld_doc_dir}/changelog)
      execute_process(COMMAND gzip -9nf "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${file}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])

set(CPACK_PACKAGE_NAME bodyweld)
set(CPACK_PACKAGE_VENDOR bodyweld)
set(CPACK_PACKAGE_CONTACT "${BODYWELD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merge the bodies of HTML pages into one page")
set(CPACK_PACKAGE_DESCRIPTION "bodyweld reads a text file that names one HTML page per line and writes one
output page: the bodies of the listed pages, in list order, between four
fixed frame lines. A body is found by plain text search, line by line, and
copied byte for byte. Lists written by Windows tools (UTF-16, UTF-8, the ANSI
and OEM code pages) are read as such. Messages are German.")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_options.cmake)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
