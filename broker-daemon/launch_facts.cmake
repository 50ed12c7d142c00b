# The launch facts of the broker daemon, the one place the system service
# and the install step take them from: its label, where it is installed, its
# arguments, and the twelve services it listens on.
set(QUENLOW_LABEL "Quenlow")
set(QUENLOW_APP_BUNDLE "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app")
set(QUENLOW_INSTALL_FOLDER "${QUENLOW_APP_BUNDLE}/Contents/Library/PrivilegedHelperTools")
set(QUENLOW_PROGRAM "${QUENLOW_INSTALL_FOLDER}/${QUENLOW_LABEL}")
set(QUENLOW_ARGUMENTS "--xpc-service")
set(QUENLOW_SERVICES "")
foreach(slot RANGE 0 3)
  foreach(suffix XPC SourceXPC CarrierXPC)
    list(APPEND QUENLOW_SERVICES "${QUENLOW_LABEL}.Slot${slot}.${suffix}")
  endforeach()
endforeach()
# The polkit action a member of the disk group is asked to authorize before
# a target drive is opened (platform/authz_service.h names the same).
set(MORVE_OPEN_DISK_ACTION "com.brindlemoss.qel-dcp-morve.open-target-disk")
set(MORVE_SYSTEMD_UNIT_FOLDER "/lib/systemd/system")
set(MORVE_POLKIT_ACTION_FOLDER "/usr/share/polkit-1/actions")
