# The Debian package: the desktop host, the relay service with its site, the service's unit and
# maintainer scripts. `cpack -G DEB` in a release build folder builds it (scripts/package).
include(GNUInstallDirs)
# Installing needs only the two programs (scripts/package builds them), not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pairloom)

install(TARGETS pairloom pairloom-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PAIRLOOM_SITE_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pairloom/site)
# The relay serves download/ from the folder beside its site; the package points that folder at
# one the maintainer scripts keep owned by root, where the operator puts the files to offer
# without touching what the package owns. It lies outside the service's writable state, so a
# relay that was taken over still cannot replace the packages people download.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK /var/lib/pairloom-download ${CMAKE_BINARY_DIR}/packaging/download SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/download DESTINATION ${CMAKE_INSTALL_DATADIR}/pairloom)
install(FILES ${PACKAGING_DIR}/relay.env
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pairloom RENAME relay.env.example)

install(FILES ${PACKAGING_DIR}/pairloom.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(HOST_ICONS ${CMAKE_BINARY_DIR}/src/host/icons/render)
foreach(size 16 32 48 64 128 256 512)
  install(FILES ${HOST_ICONS}/${size}.png RENAME pairloom.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/src/site/icon.svg RENAME pairloom.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Debian's systemd still looks in /lib on the releases we target.
install(FILES ${PACKAGING_DIR}/pairloom-relay.service DESTINATION /lib/systemd/system)

# Debian wants its documentation compressed reproducibly, the copyright file excepted.
set(GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
foreach(name changelog nginx-relay.conf pairloom.1 pairloom-relay.8)
  execute_process(COMMAND gzip -9nc ${PACKAGING_DIR}/${name} OUTPUT_FILE ${GZ_DIR}/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PACKAGING_DIR}/${name})
endforeach()
install(FILES ${PACKAGING_DIR}/copyright ${GZ_DIR}/changelog.gz DESTINATION ${DOC_DIR})
install(FILES ${GZ_DIR}/nginx-relay.conf.gz DESTINATION ${DOC_DIR}/examples)
install(FILES ${GZ_DIR}/pairloom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${GZ_DIR}/pairloom-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pairloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pairloom developers <dev@pairloom.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "decentralised social network for developers")
set(CPACK_PACKAGE_DESCRIPTION
    "Pairloom connects developers through relays that anyone can run. People find\n\
each other, exchange friend requests and chat end to end encrypted, so the\n\
relay operator cannot read their messages.\n\
.\n\
This package holds the desktop application (pairloom) and the relay service\n\
(pairloom-relay) with its web site, run by systemd as pairloom-relay.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pairloom.example/)
# Libraries come from the binaries; the rest is what the maintainer scripts run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zsh, git")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PACKAGING_DIR}/debian/postinst ${PACKAGING_DIR}/debian/prerm ${PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
