# What `cmake --install` puts where, and the two Debian packages made from
# it by CPack (scripts/package). Two install components, one per package:
#   updater - the player's side: updater, regtool, desktop entry, icons
#   server  - the publisher's side: update-server, mkpatch, packtool, filepack
include(GNUInstallDirs)

set(UPDATER_PACKAGE_UPDATER tumbly-updater)
set(UPDATER_PACKAGE_SERVER tumbly-update-server)
set(UPDATER_MAINTAINER "Tumbly updater team <updater@tumbly.nl>")
set(UPDATER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the server's systemd unit is installed (relative to the prefix, or absolute)")
set(UPDATER_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Where the server's tmpfiles.d entry is installed (relative to the prefix, or absolute)")

set(updater_programs updater regtool)
set(server_programs update-server mkpatch packtool filepack)

install(TARGETS ${updater_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(TARGETS ${server_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${packaging}/tumbly-updater.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT updater)
file(GLOB icon_sizes LIST_DIRECTORIES true RELATIVE ${packaging}/icons ${packaging}/icons/*)
foreach(size ${icon_sizes})
  install(FILES ${packaging}/icons/${size}/tumbly-updater.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps COMPONENT updater)
endforeach()

# The server's unit, wherever in the tree it is kept (one *.service file).
file(GLOB_RECURSE units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.service)
list(FILTER units EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/build/")
if(units)
  install(FILES ${units} DESTINATION ${UPDATER_SYSTEMD_UNIT_DIR} COMPONENT server)
endif()
# Its folders, made by systemd-tmpfiles at boot and by the package's postinst.
install(FILES ${PROJECT_SOURCE_DIR}/dist/tumbly-update-server.tmpfiles
        DESTINATION ${UPDATER_TMPFILES_DIR} RENAME tumbly-update-server.conf COMPONENT server)

# Bash completion, one file for all six programs, under each one's name.
foreach(program ${updater_programs} ${server_programs})
  if(program IN_LIST updater_programs)
    set(component updater)
  else()
    set(component server)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/dist/tumbly.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program}
          COMPONENT ${component})
endforeach()

# Man pages, one per program, made from its --help (and its settings) by
# help2man: cmake/man_page.sh.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
set(man_names
    "updater=the Tumbly updater and launcher"
    "regtool=read and write the Tumbly registry store"
    "update-server=the Tumbly update server and the publisher's signing tools"
    "mkpatch=build and publish a signed Tumbly product patch"
    "packtool=list, extract, create, update and verify Tumbly game archives"
    "filepack=list, extract, add and remove files of the updater's own archives")
set(man_dir ${PROJECT_BINARY_DIR}/man)
if(HELP2MAN AND GZIP)
  set(man_pages)
  foreach(entry ${man_names})
    string(REGEX REPLACE "=.*" "" program "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" name "${entry}")
    set(page ${man_dir}/${program}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/man_page.sh $<TARGET_FILE_DIR:${program}> ${program}
              ${name} ${PROJECT_VERSION} ${page}.gz
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man_page.sh
      COMMENT "Man page ${program}.1"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
    if(program IN_LIST updater_programs)
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
    else()
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
    endif()
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
else()
  message(STATUS "help2man or gzip not found: no man pages")
endif()

# Docs, in each package's own folder as Debian wants them: the README, the manual, the
# copyright, the changelog (packaging/changelog, kept by hand, its newest entry
# the project's version), and for the player the example settings file, for
# the publisher the file and wire formats.
file(STRINGS ${packaging}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^[a-z0-9.+-]+ \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: "
                      "${changelog_head}")
endif()
set(changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
                   COMMAND ${GZIP} -9nc ${packaging}/changelog > ${changelog}
                   DEPENDS ${packaging}/changelog)
add_custom_target(changelogs ALL DEPENDS ${changelog})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/changelog)
foreach(component updater server)
  if(component STREQUAL "updater")
    set(PACKAGE ${UPDATER_PACKAGE_UPDATER})
  else()
    set(PACKAGE ${UPDATER_PACKAGE_SERVER})
  endif()
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/manual.md
                ${packaging}/copyright ${changelog}
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/dist/updater.example.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${UPDATER_PACKAGE_UPDATER} COMPONENT updater)
file(GLOB format_docs ${PROJECT_SOURCE_DIR}/doc/formats/*.md)
install(FILES ${format_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${UPDATER_PACKAGE_SERVER}/formats
        COMPONENT server)

# The Debian packages. Programs are stripped; their debug information goes
# into a -dbgsym package per package (files under
# /usr/lib/debug/.build-id/), which the crash reporter's symbolizer finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tumbly)
set(CPACK_PACKAGE_VENDOR "the publisher of Tumbly")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${UPDATER_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL updater server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPDATER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${UPDATER_PACKAGE_UPDATER})
# Not "games": that section wants its programs in /usr/games.
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION misc)
# fc-cache for installed fonts; xdg-open for the "Homepage" button.
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS "fontconfig")
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "updater and launcher of the online game Tumbly\n\
The player starts the updater instead of the game: it brings itself up to\n\
date, downloads the game's patches from the publisher's update server,\n\
checks their signatures, installs them and starts the game. It shows a\n\
window (GTK, with the publisher's news page) or runs in a terminal.\n\
.\n\
Also holds regtool, which reads and writes the updater's registry store.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${UPDATER_PACKAGE_SERVER})
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${packaging}/server/postinst)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "update server and publishing tools of the online game Tumbly\n\
The publisher's side of the Tumbly updater: update-server answers the\n\
updater's protocol and serves signed updater builds and game patches, and\n\
signs files; mkpatch builds and publishes a product patch; packtool works\n\
on the game's compressed archives and filepack on the updater's own.")

include(CPack)
