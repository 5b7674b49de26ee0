# Install components and the Debian packages made by
# `cmake --build build --target package`:
#
#   telvarnicfwupg      component `utility` (what a plain `cmake --install`
#                       installs: the utility, telvar-nvram, their manual pages,
#                       the Prometheus alerting rules under share/telvar)
#                       and component `layout` (the installation and backup
#                       directories under /opt and /var/opt, the metrics
#                       service and timer under /lib/systemd/system, the
#                       logrotate rule of the log and the history, the
#                       network restart commands /etc/opt/telvar/nicfwupg.conf, the
#                       package's copyright, changelog and lintian overrides)
#   telvarnicfwupg-sim  component `sim`: the simulated management library,
#                       mivo-sim, the stand-in flasher and the rehearsal
#                       telvar-rehearse (with tvsandbox), for rehearsal and
#                       test machines only
#
# `layout` and `sim` are installed only when asked for by name
# (`cmake --install build --component sim`), so that installing the utility
# can never create directories outside the prefix, nor shadow the real
# management library or flasher with the simulated ones.

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME utility)
# The release is defined once, in run/version.h, which the programs print.
file(STRINGS ${CMAKE_SOURCE_DIR}/run/version.h telvar_version_line REGEX "^constexpr char TELVAR_VERSION")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" TELVAR_PACKAGE_VERSION "${telvar_version_line}")
if(NOT TELVAR_PACKAGE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "run/version.h gives no release: '${telvar_version_line}'")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/run/version.h)
set(TELVAR_PACKAGE_MAINTAINER "telvarnicfwupg maintainers <nicfw@telvar.example>")
set(TELVAR_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packaging)

# Manual pages and the Debian changelog are installed compressed, as Debian
# wants them: gzip -9n keeps no name or time stamp, so the result depends on
# the source text alone.
set(telvar_doc_outputs)
function(telvar_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" sh ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(telvar_doc_outputs ${telvar_doc_outputs} ${output} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${TELVAR_PACKAGE_DIR}/man)
set(TELVAR_MAN_PAGES telvarnicfwupg.8 telvar-nvram.8)
set(TELVAR_SIM_MAN_PAGES dravel.8 mivo-sim.1 telvar-rehearse.1)
foreach(page IN LISTS TELVAR_MAN_PAGES TELVAR_SIM_MAN_PAGES)
  telvar_gzip(${CMAKE_SOURCE_DIR}/man/${page} ${TELVAR_PACKAGE_DIR}/man/${page}.gz)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${TELVAR_PACKAGE_DIR}/changelog @ONLY)
telvar_gzip(${TELVAR_PACKAGE_DIR}/changelog ${TELVAR_PACKAGE_DIR}/changelog.gz)
add_custom_target(telvar_package_docs ALL DEPENDS ${telvar_doc_outputs})

foreach(page IN LISTS TELVAR_MAN_PAGES)
  install(FILES ${TELVAR_PACKAGE_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT utility)
endforeach()
install(FILES ${TELVAR_PACKAGE_DIR}/man/dravel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT sim EXCLUDE_FROM_ALL)
install(FILES ${TELVAR_PACKAGE_DIR}/man/mivo-sim.1.gz ${TELVAR_PACKAGE_DIR}/man/telvar-rehearse.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim EXCLUDE_FROM_ALL)
# The rehearsal, which the fleet's fleet_rehearse runs on the controller:
# telvar-rehearse, with its recording flasher and the namespace runner it
# starts the utility in.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/rehearse DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME telvar-rehearse COMPONENT sim EXCLUDE_FROM_ALL)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/rehearse-flasher DESTINATION lib/telvarnicfwupg
        COMPONENT sim EXCLUDE_FROM_ALL)

# The fixed directories the utility reads images from and the flasher saves
# backups into. Backups are whole NVRAM images: readable by root only. They
# and the log are never the package's files, so removing or purging the
# package leaves them where they are (dpkg keeps a directory that is not
# empty).
foreach(component bootcode pxe ipmi ump clp)
  file(MAKE_DIRECTORY ${TELVAR_PACKAGE_DIR}/layout/nic_fw/${component})
endforeach()
file(MAKE_DIRECTORY ${TELVAR_PACKAGE_DIR}/layout/nicfw_backup)
install(DIRECTORY ${TELVAR_PACKAGE_DIR}/layout/nic_fw DESTINATION /opt/telvar
        COMPONENT layout EXCLUDE_FROM_ALL)
install(DIRECTORY ${TELVAR_PACKAGE_DIR}/layout/nicfw_backup DESTINATION /var/opt/telvar
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        COMPONENT layout EXCLUDE_FROM_ALL)

# The metrics service and its timer, shipped disabled: the package has no
# maintainer script that could enable them; the administrator (or the fleet
# role) enables the timer.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/systemd/telvar-nic-metrics.service
              ${CMAKE_SOURCE_DIR}/cmake/systemd/telvar-nic-metrics.timer
        DESTINATION /lib/systemd/system
        COMPONENT layout EXCLUDE_FROM_ALL)

# Prometheus alerting rules for the metrics, for the administrator to load
# (rule_files) or copy; unit tested in tests/metrics.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/prometheus/telvar-nic-firmware.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/telvar/prometheus
        COMPONENT utility)

# The rotation of the log and the history, a configuration file of the
# administrator's (a conffile: an edited rule survives upgrades).
install(FILES ${CMAKE_SOURCE_DIR}/cmake/logrotate/telvarnicfwupg
        DESTINATION /etc/logrotate.d
        COMPONENT layout EXCLUDE_FROM_ALL)
# The network restart commands, all commented out: the administrator's
# file, a conffile like the rule above.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/etc/nicfwupg.conf
        DESTINATION /etc/opt/telvar
        COMPONENT layout EXCLUDE_FROM_ALL)
file(MAKE_DIRECTORY ${TELVAR_PACKAGE_DIR}/base-control)
file(WRITE ${TELVAR_PACKAGE_DIR}/base-control/conffiles
     "/etc/logrotate.d/telvarnicfwupg\n/etc/opt/telvar/nicfwupg.conf\n")

# Per package: copyright, changelog and the lintian overrides.
foreach(package telvarnicfwupg telvarnicfwupg-sim)
  if(package STREQUAL "telvarnicfwupg")
    set(component layout)
  else()
    set(component sim)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${TELVAR_PACKAGE_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# `cmake --build build --target package` builds what the packages hold, not
# the tests: neither the package target nor cpack's preinstall step waits for
# `all`, and cpack builds telvar_package_inputs (the top CMakeLists.txt) before
# it installs. So a plain `make install` no longer builds first either; build,
# then install, as the README says.
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# (cpack splits the command at blanks: a build directory with a blank in its
# path cannot make packages this way.)
set(CPACK_INSTALL_COMMANDS "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target telvar_package_inputs")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvarnicfwupg)
set(CPACK_PACKAGE_VERSION ${TELVAR_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${TELVAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL utility layout sim)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TELVAR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Written out rather than found by dpkg-shlibdeps, which cannot know the
# management library: no package of the distribution provides it.
set(telvar_runtime_depends "libc6, libgcc-s1, libstdc++6")

set(CPACK_DEBIAN_BASE_PACKAGE_NAME telvarnicfwupg)
set(CPACK_DEBIAN_BASE_PACKAGE_DEPENDS ${telvar_runtime_depends})
set(CPACK_DEBIAN_BASE_DESCRIPTION
"firmware upgrade utility for Telvar gigabit server adapters
telvarnicfwupg upgrades, restores and reports the firmware held in the NVRAM
of the machine's Telvar gigabit Ethernet server adapters (boot code, PXE,
IPMI/ASF, UMP, CLP and iSCSI boot firmware). telvar-nvram inspects image and
backup files and saves, dumps and programs one adapter's NVRAM.
The package holds the image directories under /opt/telvar/nic_fw and the
backup directory /var/opt/telvar/nicfw_backup. It does not contain the
adapter maker's management library libmivo_x64.so.6 nor the flasher
/usr/sbin/dravel; both must be installed for upgrades to work.")

set(CPACK_DEBIAN_BASE_PACKAGE_CONTROL_EXTRA ${TELVAR_PACKAGE_DIR}/base-control/conffiles)

set(CPACK_DEBIAN_SIMULATION_PACKAGE_NAME telvarnicfwupg-sim)
set(CPACK_DEBIAN_SIMULATION_PACKAGE_DEPENDS
    "telvarnicfwupg (= ${TELVAR_PACKAGE_VERSION}), ${telvar_runtime_depends}, python3")
set(CPACK_DEBIAN_SIMULATION_PACKAGE_SECTION misc)
# A shlibs file and the ldconfig trigger in the package of the simulated
# library, so that the loader's cache knows the library as soon as it is
# installed or removed. A trigger rather than the ldconfig maintainer
# scripts that CPack would generate: no script runs at all.
file(MAKE_DIRECTORY ${TELVAR_PACKAGE_DIR}/sim-control)
file(WRITE ${TELVAR_PACKAGE_DIR}/sim-control/shlibs
     "libmivo_x64 6 telvarnicfwupg-sim (>= ${TELVAR_PACKAGE_VERSION})\n")
file(WRITE ${TELVAR_PACKAGE_DIR}/sim-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_SIMULATION_PACKAGE_CONTROL_EXTRA
    ${TELVAR_PACKAGE_DIR}/sim-control/shlibs ${TELVAR_PACKAGE_DIR}/sim-control/triggers)
set(CPACK_DEBIAN_SIMULATION_DESCRIPTION
"SIMULATED adapters for telvarnicfwupg - rehearsal and test machines ONLY
NOT FOR PRODUCTION SERVERS. This package replaces the adapters by a
simulation: it installs a simulated management library as
/usr/lib/libmivo_x64.so.6, where telvarnicfwupg finds it first, and a
stand-in flasher as /usr/sbin/dravel, which programs simulated NVRAMs only.
On a server with real adapters it would hide the real management library
and flasher. mivo-sim writes the simulated machines (MIVO_SIM_DIR) that the
library serves; telvar-rehearse works out what an upgrade would flash on
copies of saved NVRAMs, in a private mount namespace.")

include(CPack)
cpack_add_component_group(base)
cpack_add_component_group(simulation)
cpack_add_component(utility GROUP base)
cpack_add_component(layout GROUP base)
cpack_add_component(sim GROUP simulation)
