# The Linux package: install() rules for the installed layout and CPack's DEB generator.
#
# Layout: both programs side by side in one root-owned folder (the helper serves only the client
# beside it), a launcher on PATH, the menu entry, icon, AppStream metadata and manual page, and the
# helper's systemd unit where packages put theirs. The maintainer scripts enable, start, stop and
# purge the service the way Debian's own helpers do.
include(GNUInstallDirs)

set(TAVO_INSTALL_DIR "lib/varnel-tavo")
set(TAVO_INSTALLED_HELPER "/usr/${TAVO_INSTALL_DIR}/VarnelTavoHelper")
set(_pkg "${PROJECT_SOURCE_DIR}/packaging/linux")
set(_gen "${CMAKE_BINARY_DIR}/packaging")
string(TIMESTAMP TAVO_RELEASE_DATE "%Y-%m-%d" UTC)

install(TARGETS VarnelTavo VarnelTavoHelper RUNTIME DESTINATION ${TAVO_INSTALL_DIR})

# The unit the helper's own "install" writes, pointed at the installed helper.
set(EXEC_START "\"${TAVO_INSTALLED_HELPER}\"")
configure_file(${_pkg}/VarnelTavoHelper.service.in ${_gen}/VarnelTavoHelper.service @ONLY)
# Debian 12's place for packaged units (/usr/lib/systemd/system from Debian 13 on).
install(FILES ${_gen}/VarnelTavoHelper.service DESTINATION /lib/systemd/system)

file(MAKE_DIRECTORY ${_gen}/bin)
file(CREATE_LINK ../${TAVO_INSTALL_DIR}/VarnelTavo ${_gen}/bin/varnel-tavo SYMBOLIC)
install(FILES ${_gen}/bin/varnel-tavo DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${_pkg}/br.com.varnel.Tavo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/app/icons/varnel-tavo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
configure_file(${_pkg}/br.com.varnel.Tavo.metainfo.xml ${_gen}/br.com.varnel.Tavo.metainfo.xml @ONLY)
install(FILES ${_gen}/br.com.varnel.Tavo.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Compressed as Debian wants them: no name or time stamp in the gzip header, so equal inputs give
# equal packages.
configure_file(${_pkg}/varnel-tavo.1 ${_gen}/varnel-tavo.1 @ONLY)
file(WRITE ${_gen}/changelog
  "varnel-tavo (${TAVO_VERSION}) stable; urgency=medium\n\n"
  "  * Versão ${TAVO_VERSION} do Varnel Tavo.\n\n"
  " -- Varnel TI <ti@varnel.com.br>  Thu, 01 Jan 2026 00:00:00 +0000\n")
add_custom_command(OUTPUT ${_gen}/varnel-tavo.1.gz ${_gen}/changelog.gz
  COMMAND gzip -9nkf ${_gen}/varnel-tavo.1 ${_gen}/changelog
  DEPENDS ${_gen}/varnel-tavo.1 ${_gen}/changelog
  COMMENT "compressing the manual page and the changelog")
add_custom_target(tavo_package_docs ALL DEPENDS ${_gen}/varnel-tavo.1.gz ${_gen}/changelog.gz)
install(FILES ${_gen}/varnel-tavo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_gen}/changelog.gz ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/varnel-tavo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel-tavo)
set(CPACK_PACKAGE_VERSION ${TAVO_VERSION})
set(CPACK_PACKAGE_VENDOR Varnel)
set(CPACK_PACKAGE_CONTACT "Varnel TI <ti@varnel.com.br>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nuvem.varnel.com.br/tavo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cliente de telefonia da empresa, com seu serviço auxiliar")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "O Varnel Tavo abre o sistema de telefonia da empresa numa janela própria e\n"
  "fica na bandeja. Chega ao servidor pela rede do escritório, por um túnel\n"
  "WireGuard que o serviço auxiliar (VarnelTavoHelper, um serviço do systemd)\n"
  "liga, ou pela nuvem; avisa de chamadas e mensagens e se atualiza sozinho.")
# The Qt and other libraries come from the programs themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, ca-certificates, iproute2, systemd, gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-go")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
