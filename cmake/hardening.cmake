# Debian's hardening flags, as its packages are built: fortified library
# calls, stack protector, read-only relocations bound at start-up. They come
# from dpkg-buildflags when it is at hand; the build type keeps choosing
# the optimization and the debug information. Left out of the sanitizer and
# fuzzer builds (the fortified calls hide accesses from the sanitizers) and
# of unoptimized builds (fortification needs the optimizer).
option(ZELK_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
set(ZELK_HARDENED 0)
find_program(ZELK_DPKG_BUILDFLAGS dpkg-buildflags)
if(ZELK_HARDENING AND NOT ZELK_SANITIZE AND NOT ZELK_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  if(ZELK_DPKG_BUILDFLAGS)
    foreach(szKind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${ZELK_DPKG_BUILDFLAGS} --get ${szKind}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE szFlags
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(aszFlags UNIX_COMMAND "${szFlags}")
      list(FILTER aszFlags EXCLUDE REGEX "^(-g|-O[0-9s]?)$")
      if(szKind STREQUAL "LDFLAGS")
        add_link_options(${aszFlags})
      else()
        add_compile_options(${aszFlags})
      endif()
    endforeach()
    set(ZELK_HARDENED 1)
  else()
    message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  endif()
endif()
