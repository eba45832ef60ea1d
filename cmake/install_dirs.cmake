# Where the installed files go. GNUInstallDirs gives the programs, manuals
# and data; the system directories below come from systemd's pkg-config file
# when it is there (so they match the distribution) and otherwise follow the
# prefix. With the prefix /usr, configuration goes to /etc and logs to
# /var/log (GNUInstallDirs' special case for /usr).
include(GNUInstallDirs)

set(_tavrin_systemd_unit_dir "")
set(_tavrin_sysusers_dir "")
set(_tavrin_udev_dir "")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(_tavrin_systemd_unit_dir systemd systemdsystemunitdir)
  pkg_get_variable(_tavrin_sysusers_dir systemd sysusersdir)
  pkg_get_variable(_tavrin_udev_dir udev udevdir)
endif()
if(NOT _tavrin_systemd_unit_dir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    # Debian 12 keeps units and udev rules in /lib (the same directories
    # under merged /usr).
    set(_tavrin_systemd_unit_dir /lib/systemd/system)
  else()
    set(_tavrin_systemd_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  endif()
endif()
if(NOT _tavrin_udev_dir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_tavrin_udev_dir /lib/udev)
  else()
    set(_tavrin_udev_dir ${CMAKE_INSTALL_PREFIX}/lib/udev)
  endif()
endif()
if(NOT _tavrin_sysusers_dir)
  set(_tavrin_sysusers_dir ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
endif()

set(TAVRIN_SYSTEMD_UNIT_DIR ${_tavrin_systemd_unit_dir} CACHE PATH
    "Directory for the systemd units")
set(TAVRIN_UDEV_DIR ${_tavrin_udev_dir} CACHE PATH
    "udev's directory: its helper programs, and the rules in rules.d")
set(TAVRIN_UDEV_RULES_DIR ${_tavrin_udev_dir}/rules.d CACHE PATH
    "Directory for the udev rules")
set(TAVRIN_SYSUSERS_DIR ${_tavrin_sysusers_dir} CACHE PATH
    "Directory for the sysusers.d files (system users and groups)")
set(TAVRIN_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tavrin CACHE PATH
    "The agent's working directory under its unit: Tavrin-Config.xml lives here")
set(TAVRIN_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/tavrin CACHE PATH
    "Where the shipped configuration writes the agent's log")
