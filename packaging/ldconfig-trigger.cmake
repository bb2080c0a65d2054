# SPDX-License-Identifier: MIT
# Run by cpack after the packages are built. CPack's DEB generator calls
# ldconfig from postinst and postrm of the library package; Debian runs it by
# the trigger the package declares instead, so the scripts go.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/libtkr740-[0-9]+_[^/]*\\.deb$")
    continue()
  endif()
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND dpkg-deb -R ${deb} ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${work}/DEBIAN/triggers triggers)
  if(NOT triggers MATCHES "activate-noawait ldconfig")
    message(FATAL_ERROR "${deb} declares no ldconfig trigger")
  endif()
  file(REMOVE ${work}/DEBIAN/postinst ${work}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${work} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
endforeach()
