# The Debian package of both programs, made by CPack (`./dev package`):
# library dependencies worked out from the binaries by dpkg-shlibdeps, plus
# the programs quillet starts. Installed under /usr, binaries stripped.
set(CPACK_PACKAGE_NAME quillet-vistrel)
set(CPACK_PACKAGE_VENDOR "quillet developers")
set(CPACK_PACKAGE_CONTACT "quillet developers <maintainers@quillet.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keyboard-driven password picker and wallpaper fetcher")
# The extended description; CPack puts the summary above it as the synopsis
# and indents it, writing an empty line as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quillet is a password picker for the standard Unix password store (pass).
Bound to a key, it notes the focused window, lets you filter the store's
entries as you type, decrypts the chosen one through your own gpg-agent,
and types or pastes its first line into the window you were in (Hyprland,
Sway, X11), or copies it to the clipboard.

vistrel is a command-line wallpaper fetcher: it downloads one wallpaper of
a gallery page that it has not downloaded yet and prints its file name.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quillet runs gpg and gpgconf and talks to gpg-agent; the clipboard tools are
# needed only for the clipboard and paste modes of their display.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gnupg, gpg-agent")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xclip, wl-clipboard")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pass")

# Debian wants a copyright file and, for a native package, a compressed
# changelog in the package's documentation directory. A new version needs
# its own changelog entry: the configure step stops until it has one.
set(QUILLET_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${QUILLET_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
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
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
