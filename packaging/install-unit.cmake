# Run by `cmake --install` (and by CPack when it stages the Debian package): writes the systemd user
# unit with ExecStart naming the binary where this installation puts it, then installs the unit.
# The prefix is read here, at install time, because it is known only then: `cmake --install
# --prefix P` and CPack (which installs with the prefix /usr into a staging DESTDIR) both set
# CMAKE_INSTALL_PREFIX for this script, not for the configure step.
#
# Set by the install(CODE) rule before this script: TOVARLEN_UNIT_TEMPLATE, TOVARLEN_UNIT_OUTPUT,
# TOVARLEN_INSTALL_BINDIR, TOVARLEN_INSTALL_DATADIR, TOVARLEN_SYSTEMD_USER_UNIT_DIR (each relative
# to the prefix unless absolute).

function(tovarlen_full_path relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

tovarlen_full_path("${TOVARLEN_INSTALL_BINDIR}" CMAKE_INSTALL_FULL_BINDIR)
tovarlen_full_path("${TOVARLEN_INSTALL_DATADIR}" CMAKE_INSTALL_FULL_DATADIR)
tovarlen_full_path("${TOVARLEN_SYSTEMD_USER_UNIT_DIR}" unit_dir)

configure_file("${TOVARLEN_UNIT_TEMPLATE}" "${TOVARLEN_UNIT_OUTPUT}" @ONLY)
# file(INSTALL) adds DESTDIR itself and records the file in install_manifest.txt.
file(INSTALL "${TOVARLEN_UNIT_OUTPUT}" DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
