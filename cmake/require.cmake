# zimol_require(PACKAGE DEBIAN_PACKAGE): find_package(PACKAGE), and when it is not there,
# one line that names the Debian package to install, in place of CMake's page about
# config files. scripts/deps.sh installs every package the build needs.
macro(zimol_require package debian)
  find_package(${package} QUIET)
  if(NOT ${package}_FOUND)
    message(NOTICE "${package} is missing: install the Debian package ${debian} (sudo apt-get install ${debian}, or scripts/deps.sh)")
    message(FATAL_ERROR "missing ${debian}")
  endif()
endmacro()

# zimol_require_pkg(PREFIX MODULE DEBIAN_PACKAGE): pkg_check_modules(PREFIX IMPORTED_TARGET
# MODULE), the target PkgConfig::PREFIX, with the same one line when the module is missing.
macro(zimol_require_pkg prefix module debian)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NOT ${prefix}_FOUND)
    message(NOTICE "${module} is missing: install the Debian package ${debian} (sudo apt-get install ${debian}, or scripts/deps.sh)")
    message(FATAL_ERROR "missing ${debian}")
  endif()
endmacro()
