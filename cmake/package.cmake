# The Debian packages, made by CPack from the install components
# (`./dev package`): quillet_VERSION_ARCH.deb and vistrel_VERSION_ARCH.deb.
# Library dependencies are worked out from each binary by dpkg-shlibdeps, so
# neither package pulls in the other's libraries; the programs quillet starts
# are added by hand. Installed under /usr, binaries stripped.
set(CPACK_PACKAGE_NAME quillet-vistrel)
set(CPACK_PACKAGE_VENDOR "The quillet and vistrel developers")
set(CPACK_PACKAGE_CONTACT "The quillet and vistrel developers <maintainers@quillet.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillet vistrel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quillet-vistrel)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description is the summary, then the extended text; CPack indents it
# and writes an empty line as " .".
set(CPACK_DEBIAN_QUILLET_PACKAGE_NAME quillet)
set(CPACK_DEBIAN_QUILLET_DESCRIPTION "keyboard-driven password picker for the password store (pass)
quillet is a password picker for the standard Unix password store. Bound
to a key, it notes the focused window, lets you filter the store's entries
as you type, decrypts the chosen one through your own gpg-agent, and types
or pastes its first line into the window you were in (Hyprland, Sway, X11),
or copies it to the clipboard.")
# quillet runs gpg and gpgconf and lets gpg-agent decrypt; the agent asks for
# the passphrase through a pinentry, which must be graphical since quillet
# runs from a key binding without a terminal. The clipboard tools are needed
# only for the clipboard and paste modes of their display.
set(CPACK_DEBIAN_QUILLET_PACKAGE_DEPENDS "gpg, gpg-agent, gpgconf")
set(CPACK_DEBIAN_QUILLET_PACKAGE_RECOMMENDS "pinentry-gnome3 | pinentry-qt | pinentry-gtk2, wl-clipboard, xclip")
set(CPACK_DEBIAN_QUILLET_PACKAGE_SUGGESTS "pass")

set(CPACK_DEBIAN_VISTREL_PACKAGE_NAME vistrel)
set(CPACK_DEBIAN_VISTREL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_VISTREL_DESCRIPTION "command-line wallpaper fetcher
vistrel downloads one wallpaper of a gallery page of a wallpaper site that
it has not downloaded yet, at the largest size within a cap, records it in
an index file in the output directory and prints its file name.")

# Debian wants a copyright file and, for a native package, a compressed
# changelog in each package's documentation directory. A new version needs
# its own changelog entry: the configure step stops until it has one.
set(QUILLET_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${QUILLET_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${CPACK_DEBIAN_PACKAGE_SOURCE} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with \"${changelog_head}\"; "
                      "add an entry for version ${PROJECT_VERSION} on top")
endif()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND ${GZIP} -9 -n -c ${QUILLET_CHANGELOG} > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${QUILLET_CHANGELOG}
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${QUILLET_DOCDIR} COMPONENT quillet)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${VISTREL_DOCDIR} COMPONENT vistrel)

include(CPack)
