# `cmake --install` and the Debian packages (scripts/package runs cpack):
#   morvellan         the tool in /usr/bin, with its group and capabilities
#                     set up by its maintainer scripts
#   morvellan-server  the server in /usr/sbin, a systemd unit, its settings
#                     in /etc/morvellan-server and its data in
#                     /var/lib/morvellan-server, run as its own account
# Paths are the Filesystem Hierarchy Standard's under CMAKE_INSTALL_PREFIX
# (/usr for the packages); /etc and /var stay absolute, as Debian wants.
include(GNUInstallDirs)

install(TARGETS morvellan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES README.md dist/Morvellan.ini
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/../morvellan COMPONENT tool)

if(NOT WIN32)
  install(TARGETS morvellan-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
  install(FILES packaging/server/morvellan-server.service
          DESTINATION lib/systemd/system COMPONENT server)
  install(FILES packaging/server/MorvellanServer.ini
          DESTINATION /etc/morvellan-server COMPONENT server
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/../morvellan-server
          COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvellan)
set(CPACK_PACKAGE_VENDOR "Morvellan")
set(CPACK_PACKAGE_CONTACT "Morvellan maintainers <maintainers@morvellan.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME morvellan)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "Console tool beside a peer-hosted shooter's client\n\
Reads who is in the match, the chat and the kill feed, shows them on a\n\
local web page, votes kicks with the other players' tools, blocks kicked\n\
and banned players with the firewall and reports players to a ban service.")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "libcap2-bin, nftables")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/tool/postinst;${CMAKE_SOURCE_DIR}/packaging/tool/postrm")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME morvellan-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Community ban service, update file and moderators' panel for Morvellan\n\
The SOAP ban service the players' tools report to and ask about, the\n\
version file they check, public ban pages and a JSON API, and the panel\n\
where moderators decide cases; on SQLite or PostgreSQL.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd, tzdata")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/server/postinst;${CMAKE_SOURCE_DIR}/packaging/server/prerm;\
${CMAKE_SOURCE_DIR}/packaging/server/postrm;${CMAKE_SOURCE_DIR}/packaging/server/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
