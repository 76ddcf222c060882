# Installation: the programs, their manual pages and the user documentation,
# and a Debian package of the same files built with CPack (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The codec module, where the program looks for it (relative to its bin):
# a private object that nothing links, so not where ldconfig looks.
if(TARGET zelk-audio)
  install(TARGETS zelk-audio LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zelk)
endif()
set(ZELK_MAN_PAGES zelk.1)
if(TARGET zelk-emu)
  install(TARGETS zelk-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND ZELK_MAN_PAGES zelk-emu.1)
endif()

# Manual pages are installed compressed, as Debian expects them; -n keeps the
# name and time stamp out of the archive so that rebuilds give the same bytes.
find_program(ZELK_GZIP gzip)
set(ZELK_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)
foreach(szPage IN LISTS ZELK_MAN_PAGES)
  set(szSource ${CMAKE_SOURCE_DIR}/man/${szPage})
  if(ZELK_GZIP)
    set(szCompressed ${CMAKE_BINARY_DIR}/man/${szPage}.gz)
    add_custom_command(
      OUTPUT ${szCompressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${ZELK_GZIP} -9 -n -c ${szSource} > ${szCompressed}
      DEPENDS ${szSource}
      COMMENT "Compressing manual page ${szPage}"
      VERBATIM)
    list(APPEND ZELK_MAN_OUTPUTS ${szCompressed})
    install(FILES ${szCompressed} DESTINATION ${ZELK_MAN_DIR})
  else()
    install(FILES ${szSource} DESTINATION ${ZELK_MAN_DIR})
  endif()
endforeach()
if(ZELK_MAN_OUTPUTS)
  add_custom_target(zelk_man ALL DEPENDS ${ZELK_MAN_OUTPUTS})
endif()

# The shell completion, where bash-completion and zsh look for it.
install(FILES ${ZELK_COMPLETION_DIR}/zelk DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${ZELK_COMPLETION_DIR}/_zelk DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

file(GLOB ZELK_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/*.md)
if(ZELK_DOCS)
  install(FILES ${ZELK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# What Debian asks of every package's documentation: the licence in the
# copyright file, and the changelog compressed.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(ZELK_GZIP)
  set(ZELK_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
  add_custom_command(
    OUTPUT ${ZELK_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${ZELK_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${ZELK_CHANGELOG}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(zelk_changelog ALL DEPENDS ${ZELK_CHANGELOG})
  install(FILES ${ZELK_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zelk)

# The boot-time module list and the udev rule that doc/connecting.md
# describes, as examples: loading parport_pc at every boot probes legacy
# ports on machines that may have none (or use the emulator only), and who
# may open the ports is the administrator's choice. Debian's own rules
# already give /dev/parport* to the group lp.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/modules-load.d/zelk.conf
              ${CMAKE_SOURCE_DIR}/packaging/udev/60-zelk-parport.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the zelk developers")
# The project has no mail address: .invalid is reserved so that it can never
# reach anyone, and nobody takes it for a real one.
set(CPACK_PACKAGE_CONTACT "the zelk developers <zelk@zelk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manage a flash-memory audio player on the parallel port")
set(CPACK_PACKAGE_DESCRIPTION
    "zelk lists, uploads, downloads, deletes and reorders the files of a portable\n"
    "flash-memory audio player attached to a PC's parallel port, on its internal\n"
    "memory or its external card. It reaches the port through ppdev (no root\n"
    "needed for members of the port's group) or direct I/O, and comes with an\n"
    "emulated player (zelk-emu) for trying it without hardware.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# A Debian revision: the packaging is not the program's own release, and
# Debian keeps its changelog as changelog.Debian.gz then.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The run-time libraries come from the binaries themselves.
find_program(ZELK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZELK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The codec module's libraries come from it like the programs' own: it
# names them, zelk does not.
include(CPack)

if(ZELK_BUILD_TESTS)
  set(ZELK_INSTALL_TEST_AUDIO 0)
  if(TARGET zelk-audio)
    set(ZELK_INSTALL_TEST_AUDIO 1)
  endif()
  if(TARGET zelk-emu)
    set(ZELK_INSTALL_TEST_EMU 1)
  else()
    set(ZELK_INSTALL_TEST_EMU 0)
  endif()
  add_test(NAME install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${ZELK_INSTALL_TEST_EMU}
                   ${ZELK_HARDENED} ${ZELK_INSTALL_TEST_AUDIO})
  # It builds the Debian package and installs it into a root of its own.
  set_tests_properties(install PROPERTIES TIMEOUT 600)
endif()
