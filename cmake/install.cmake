# What `cmake --install` puts where (GNUInstallDirs, so CMAKE_INSTALL_PREFIX
# and DESTDIR apply), in two components that become the two Debian packages:
#   quillet: the picker, its man page, completions, desktop entry and icon,
#            and the README with docs/;
#   vistrel: the wallpaper fetcher, its man page and completions, the README
#            and its own page of docs/.
# `cmake --install` without --component installs both.
# Each program's documentation directory is named after its package.
include(GNUInstallDirs)
set(QUILLET_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quillet)
set(VISTREL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/vistrel)

install(TARGETS quillet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillet)
install(TARGETS vistrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vistrel)

foreach(program IN ITEMS quillet vistrel)
  install(FILES ${MAN_PAGE_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${program})

  # bash-completion loads completions/NAME on demand; fish reads
  # vendor_completions.d.
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program} COMPONENT ${program})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT ${program})
  # zsh looks in site-functions below its own prefix (/usr/local/share/zsh/
  # site-functions on Debian), but for packages below /usr Debian's zsh reads
  # vendor-completions instead. The prefix is only known at install time (the
  # package build installs into a staging .../usr), hence the choice there.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/*$\")
      set(_zsh_completions vendor-completions)
    else()
      set(_zsh_completions site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${_zsh_completions}\"
         TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/completions/_${program}\")
  " COMPONENT ${program})
endforeach()

# The picker's windows carry the application id io.quillet.Picker: the
# desktop entry of that name gives them their name and icon.
install(FILES ${PROJECT_SOURCE_DIR}/data/io.quillet.Picker.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT quillet)
install(FILES ${PROJECT_SOURCE_DIR}/data/io.quillet.Picker.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT quillet)

# The README links into docs/, so the two keep their places.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUILLET_DOCDIR} COMPONENT quillet)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QUILLET_DOCDIR}/docs COMPONENT quillet
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VISTREL_DOCDIR} COMPONENT vistrel)
install(FILES ${PROJECT_SOURCE_DIR}/docs/vistrel.md DESTINATION ${VISTREL_DOCDIR}/docs COMPONENT vistrel)
