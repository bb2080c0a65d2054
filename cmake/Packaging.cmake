# SPDX-License-Identifier: MIT
# Debian packages, one a component:
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build-deb
#   cd build-deb && cpack -G DEB

# component  package        section   synopsis
set(TKR740_PACKAGES
    "tools|tkr740|utils|command-line tool and emulator for the TKR740 card reader"
    "gui|tkr740-gui|utils|test window for the TKR740 card reader"
    "runtime|libtkr740-${TKR740_SOVERSION}|libs|control for the TKR740 card reader - shared library"
    "dev|libtkr740-dev|libdevel|control for the TKR740 card reader - development files")

set(TKR740_ABOUT_READER
    "The TKR740 is a contactless card reader on a serial line. This software finds
the reader on the serial ports, sends its commands, and reports card numbers,
key presses, card removals and readers plugged in or out.")
set(TKR740_DESCRIPTION_tools
    "${TKR740_ABOUT_READER}

This package holds tkr740, a command-line tool that lists the serial ports,
finds the reader, reads cards, sounds the reader, sends framed commands and
watches for events, for scripts and machines without a desktop; and
tkr740-sim, an emulated reader on a pseudo-terminal, for trying everything
without hardware.")
set(TKR740_DESCRIPTION_gui
    "${TKR740_ABOUT_READER}

This package holds tkr740-gui, a Qt window that finds the reader, shows its
module name and version, reads cards, sounds the reader and logs everything
the reader reports.")
set(TKR740_DESCRIPTION_runtime
    "${TKR740_ABOUT_READER}

This package holds the shared library with the reader control and its
default platform on Linux and Qt's event loop.")
set(TKR740_DESCRIPTION_dev
    "${TKR740_ABOUT_READER}

This package holds what a program needs to embed the reader control: the
headers, the CMake package (find_package(tkr740)) and the pkg-config file.")

# Machine-readable copyright and a changelog in each package's documentation.
if(TKR740_HOMEPAGE)
  set(TKR740_COPYRIGHT_SOURCE "Source: ${TKR740_HOMEPAGE}\n")
else()
  set(TKR740_COPYRIGHT_SOURCE "")
endif()
configure_file(packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
file(STRINGS packaging/changelog.in TKR740_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TKR740_CHANGELOG_TOP MATCHES "^tkr740 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in: the newest entry must be for version ${PROJECT_VERSION}")
endif()
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   COMMAND ${GZIP_EXECUTABLE} -9nf -k ${PROJECT_BINARY_DIR}/packaging/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(tkr740_package_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)

foreach(entry IN LISTS TKR740_PACKAGES)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 section)
  list(GET entry 3 synopsis)
  string(TOUPPER ${component} COMPONENT)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${COMPONENT}_DESCRIPTION "${synopsis}\n${TKR740_DESCRIPTION_${component}}")
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endforeach()

set(CPACK_PACKAGE_NAME tkr740)
set(CPACK_PACKAGE_VENDOR "The TKR740 reader software authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Empty, or CPack puts it above each package's own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TKR740_PACKAGE_MAINTAINER}")
if(TKR740_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TKR740_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library: a shlibs file for the packages built against it, ldconfig run
# by trigger (not by the scripts CPack writes), control files with the
# permissions dpkg expects.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
# The service defaults are the admin's to edit: dpkg keeps their changes.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/ldconfig-trigger.cmake)
# Between our own packages, the exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The CMake package and the pkg-config file ask for Qt Core's own.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")
include(CPack)
