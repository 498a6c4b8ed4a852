# Installs the three libraries, static, with their public headers and a CMake package, so
# that a client finds them with find_package(zimol), links zimol::zimol (the reader
# library, which brings zimol::zimol_common and Threads) or zimol::zimol_writer, and
# includes <zimol/zimol.h> or <zimol/builder.h>.
include(CMakePackageConfigHelpers)

install(TARGETS zimol_common zimol_writer zimol
  EXPORT zimolTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzimol-dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers: the reader's and the builder's functions, the records, the handle and
# its entries, and what these include. They include each other by bare name, so they go
# together into include/zimol. Every other header stays in the tree: a public header that
# comes to include one of them needs it made public here, or the detail it uses moved out.
set(zimol_public_headers
  common/platform_names_begin.h
  common/platform_names_end.h
  common/zimol_io.h
  common/zimol_list.h
  common/zimol_records.h
  common/zimol_types.h
  reader/zimol.h
  writer/builder.h
  writer/listfile.h)
list(TRANSFORM zimol_public_headers PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${zimol_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zimol COMPONENT libzimol-dev)

set(zimol_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zimol)
install(EXPORT zimolTargets NAMESPACE zimol:: DESTINATION ${zimol_package_dir} COMPONENT libzimol-dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zimolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zimolConfig.cmake
  INSTALL_DESTINATION ${zimol_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zimolConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zimolConfig.cmake ${PROJECT_BINARY_DIR}/zimolConfigVersion.cmake
  DESTINATION ${zimol_package_dir} COMPONENT libzimol-dev)

# The same libraries for pkg-config, with the same version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/zimol.pc.in ${PROJECT_BINARY_DIR}/zimol.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zimol.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT libzimol-dev)
