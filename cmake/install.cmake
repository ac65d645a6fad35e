# What `cmake --install` puts where (GNUInstallDirs, so CMAKE_INSTALL_PREFIX
# and DESTDIR apply): both programs, their man pages, vistrel's shell
# completions, and the README and docs.
# The documentation directory is named after the Debian package.
set(CMAKE_INSTALL_DOCDIR share/doc/quillet-vistrel CACHE PATH "Documentation (DATAROOTDIR/doc/quillet-vistrel)")
include(GNUInstallDirs)

install(TARGETS quillet vistrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions/NAME on demand; fish reads
# vendor_completions.d.
install(FILES ${PROJECT_SOURCE_DIR}/completions/vistrel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vistrel)
install(FILES ${PROJECT_SOURCE_DIR}/completions/vistrel.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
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
       TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/completions/_vistrel\")
")

# The README links into docs/, so the two keep their places.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
