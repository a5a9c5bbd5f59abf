# Installation keeps the program directory layout: the binary with cache/
# beside it, under the prefix (by default /opt/marrowfen). The manual page
# and the systemd unit go where the system looks for them when given as
# absolute paths, as `make package` does.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/marrowfen CACHE PATH "Program directory of an installed server" FORCE)
endif()
set(MARROWFEN_MAN_DIR share/man/man8 CACHE STRING "Where marrowfen.8 goes (relative: below the prefix)")
set(MARROWFEN_SYSTEMD_DIR lib/systemd/system CACHE STRING "Where marrowfen.service goes (relative: below the prefix)")
set(MARROWFEN_LOGROTATE_DIR etc/logrotate.d CACHE STRING "Where the logrotate file goes (relative: below the prefix)")
set(MARROWFEN_PROGRAM_DIR ${CMAKE_INSTALL_PREFIX})
set(MARROWFEN_VERSION ${PROJECT_VERSION})

configure_file(${CMAKE_SOURCE_DIR}/conf/marrowfen.service.in ${CMAKE_BINARY_DIR}/marrowfen.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/doc/marrowfen.8 ${CMAKE_BINARY_DIR}/marrowfen.8 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/marrowfen.logrotate.in ${CMAKE_BINARY_DIR}/marrowfen.logrotate @ONLY)

install(TARGETS marrowfen DESTINATION . COMPONENT daemon)
if(TARGET marrowfen-blocklist)
  install(TARGETS marrowfen-blocklist DESTINATION . COMPONENT daemon)
endif()
# The shipped default; the live copy in cache/ belongs to the administrator.
install(FILES ${CMAKE_SOURCE_DIR}/conf/config.php DESTINATION share COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/marrowfen.8 DESTINATION ${MARROWFEN_MAN_DIR} COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/marrowfen.service DESTINATION ${MARROWFEN_SYSTEMD_DIR} COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/marrowfen.logrotate DESTINATION ${MARROWFEN_LOGROTATE_DIR} RENAME marrowfen
  COMPONENT daemon)
foreach(part frontend homebase)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${part})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${part} DESTINATION . COMPONENT daemon)
  endif()
endforeach()
# Sample web-server site files of the front end and the home base, beside them.
file(GLOB MARROWFEN_SITE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/conf/*nginx*.conf)
if(MARROWFEN_SITE_FILES)
  install(FILES ${MARROWFEN_SITE_FILES} DESTINATION . COMPONENT daemon)
endif()

# A plain `cmake --install` also prepares cache/ with the default config.php;
# the package leaves that to its maintainer scripts, so the administrator's
# files are never part of it.
install(CODE [[
  set(cache "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/cache")
  file(MAKE_DIRECTORY "${cache}")
  if(NOT EXISTS "${cache}/config.php")
    file(COPY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/config.php" DESTINATION "${cache}")
  endif()
]] COMPONENT programdir)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marrowfen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "marrowfen developers <marrowfen@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "caching proxy server for HTTP, CONNECT and SOCKS")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL daemon)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "php-fpm, php-sqlite3, nginx")
set(MARROWFEN_MAINTAINER_SCRIPTS postinst prerm postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "")
foreach(script ${MARROWFEN_MAINTAINER_SCRIPTS})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
# The logrotate file is the administrator's to edit: an upgrade keeps changes.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${MARROWFEN_LOGROTATE_DIR}/marrowfen\n")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
