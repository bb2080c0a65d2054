# SPDX-License-Identifier: MIT
# Installation: the shared library (runtime), its headers, the CMake package
# and the pkg-config file (dev). Programs find it with
#   find_package(tkr740 CONFIG REQUIRED)  + tkr740::tkr740, or
#   pkg-config --cflags --libs tkr740
include(CMakePackageConfigHelpers)
set(TKR740_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tkr740)
set(TKR740_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS tkr740_shared EXPORT tkr740Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${TKR740_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tkr740 COMPONENT dev)

install(EXPORT tkr740Targets NAMESPACE tkr740:: DESTINATION ${TKR740_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/tkr740Config.cmake.in ${PROJECT_BINARY_DIR}/tkr740Config.cmake
                              INSTALL_DESTINATION ${TKR740_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tkr740ConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tkr740Config.cmake ${PROJECT_BINARY_DIR}/tkr740ConfigVersion.cmake
        DESTINATION ${TKR740_CMAKE_DIR} COMPONENT dev)

# Relocatable like the CMake package: the prefix is found from the file's place.
file(RELATIVE_PATH TKR740_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${TKR740_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
set(TKR740_PC_URL "")
if(TKR740_HOMEPAGE)
  set(TKR740_PC_URL "URL: ${TKR740_HOMEPAGE}\n")
endif()
configure_file(cmake/tkr740.pc.in ${PROJECT_BINARY_DIR}/tkr740.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tkr740.pc DESTINATION ${TKR740_PKGCONFIG_DIR} COMPONENT dev)
