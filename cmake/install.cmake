# Installation: the programs, their manual pages and the user documentation,
# and a Debian package of the same files built with CPack (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

file(GLOB ZELK_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/*.md)
if(ZELK_DOCS)
  install(FILES ${ZELK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zelk maintainers")
set(CPACK_PACKAGE_CONTACT "zelk maintainers <maintainers@users.noreply.c-seed-ae1536de.example>")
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
include(CPack)

if(ZELK_BUILD_TESTS)
  if(TARGET zelk-emu)
    set(ZELK_INSTALL_TEST_EMU 1)
  else()
    set(ZELK_INSTALL_TEST_EMU 0)
  endif()
  add_test(NAME install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${ZELK_INSTALL_TEST_EMU})
  # It builds and installs the Debian package on the system when run as root.
  set_tests_properties(install PROPERTIES RESOURCE_LOCK zelk_system_package TIMEOUT 600)
endif()
