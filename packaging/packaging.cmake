# Installing BOXSWEEP and its Debian package, from one set of rules.
#
# Under the installation prefix (relocatable: `cmake --install build --prefix
# DIR` writes nothing outside DIR):
#   lib/boxsweep/        boxsweep, recmgr, ndx, mailgen, and a link to the
#                        message file: boxsweep looks for talverin.msg and
#                        recmgr in the directory of its own real file
#   bin/                 links to the four programs
#   share/boxsweep/      talverin.msg
#   share/man/man1/      the manual pages
#   share/doc/boxsweep/  README.md, doc/, copyright, changelog
#   lib/systemd/system/  boxsweep@.service, boxsweep@.timer, recmgr.socket,
#                        recmgr.service (written at install time, so that they
#                        name the programs under the prefix actually used),
#                        and lib/boxsweep/boxsweep-nightly, the service's
#                        command, which names the night's files
#   lib/tmpfiles.d/      boxsweep.conf: the state directory /var/lib/boxsweep,
#                        root's and its group's only (the reports hold message
#                        ids); the package's postinst creates it at once
# The package installs the units but enables none of them.

set(BOXSWEEP_MAINTAINER "BOXSWEEP maintainers <maintainers@users.noreply.c-seed-1ac57ab0.example>"
    CACHE STRING "The package's maintainer")

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_bin ${CMAKE_BINARY_DIR}/packaging)
set(programs boxsweep recmgr ndx mailgen)

install(TARGETS ${programs} RUNTIME DESTINATION lib/boxsweep)
install(FILES ${CMAKE_SOURCE_DIR}/talverin.msg DESTINATION share/boxsweep)

# Relative links, made here and installed as links.
file(MAKE_DIRECTORY ${pkg_bin}/links/bin ${pkg_bin}/links/lib)
foreach(program ${programs})
  file(CREATE_LINK ../lib/boxsweep/${program} ${pkg_bin}/links/bin/${program} SYMBOLIC)
  install(FILES ${pkg_bin}/links/bin/${program} DESTINATION bin)
endforeach()
file(CREATE_LINK ../../share/boxsweep/talverin.msg ${pkg_bin}/links/lib/talverin.msg SYMBOLIC)
install(FILES ${pkg_bin}/links/lib/talverin.msg DESTINATION lib/boxsweep)

# The manual pages: mdoc sources with the version put in, compressed as the
# package wants them. scripts/check_man.sh checks them (a test below).
set(man_pages)
foreach(program ${programs})
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${program}.1.in ${CMAKE_BINARY_DIR}/man/${program}.1
                 @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${program}.1.gz
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${program}.1 > ${CMAKE_BINARY_DIR}/man/${program}.1.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${program}.1
    VERBATIM)
  list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1)
add_test(NAME ManualPages.RenderWithoutWarnings
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_man.sh ${CMAKE_BINARY_DIR}/man)
# The check itself: a page that renders nested quotes without any warning of
# mandoc or man must be named.
add_test(NAME ManualPages.NestedQuotesAreNamed
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_man.sh ${CMAKE_SOURCE_DIR}/tests/man)
set_tests_properties(ManualPages.NestedQuotesAreNamed PROPERTIES
                     PASS_REGULAR_EXPRESSION "line [0-9]+: a quotation opened inside another: .*‘30, ‘0.5, ‘0’’’")

# The documents.
configure_file(${pkg_src}/changelog.in ${pkg_bin}/changelog @ONLY)
add_custom_command(
  OUTPUT ${pkg_bin}/changelog.gz
  COMMAND gzip -9nc ${pkg_bin}/changelog > ${pkg_bin}/changelog.gz
  DEPENDS ${pkg_bin}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${pkg_bin}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${pkg_src}/copyright ${pkg_bin}/changelog.gz
        DESTINATION share/doc/boxsweep)
file(GLOB docs ${CMAKE_SOURCE_DIR}/doc/*.md)
install(FILES ${docs} DESTINATION share/doc/boxsweep/doc)
install(FILES ${pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME boxsweep)

# The systemd units, with the programs' directory under the prefix in use.
install(CODE "
  set(BOXSWEEP_PROGRAM_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/boxsweep\")
  foreach(unit boxsweep@.service recmgr.service)
    configure_file(\"${pkg_src}/systemd/\${unit}.in\" \"${pkg_bin}/units/\${unit}\" @ONLY)
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES
       \"${pkg_bin}/units/boxsweep@.service\" \"${pkg_src}/systemd/boxsweep@.timer\"
       \"${pkg_bin}/units/recmgr.service\" \"${pkg_src}/systemd/recmgr.socket\")
  configure_file(\"${pkg_src}/systemd/boxsweep-nightly.in\" \"${pkg_bin}/units/boxsweep-nightly\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/boxsweep\" TYPE PROGRAM FILES
       \"${pkg_bin}/units/boxsweep-nightly\")
")
install(FILES ${pkg_src}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME boxsweep.conf)

# The Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME boxsweep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BOXSWEEP_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOXSWEEP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "nightly maintenance of a network mail system")
# The long description as the control file holds it (the summary line comes
# first by itself): lines within 80 columns, a lone "." for an empty line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "BOXSWEEP runs every night in a mail directory: it deletes the mail\n"
  "data-base records past their retention limit, deletes the attachment files\n"
  "of the messages that the data base no longer knows, and packs the message\n"
  "store.\n"
  ".\n"
  "The package holds boxsweep, its own record manager recmgr (over SQLite),\n"
  "the message-store tool ndx, the sample generator mailgen, their manual\n"
  "pages, and systemd units for a nightly run per mail directory and for a\n"
  "resident record manager; none of the units is enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_src}/postinst)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# After the install into the staging directory: the sections a stripped
# Debian binary leaves out (.comment, .note).
set(CPACK_PRE_BUILD_SCRIPTS ${pkg_src}/strip_sections.cmake)
set(CPACK_SOURCE_IGNORE_FILES /build /\\\\.git/)
include(CPack)
