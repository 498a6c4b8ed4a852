# Installs the three libraries, static, with their headers and a CMake package, so that a
# client finds them with find_package(zimol) and links zimol::zimol (the reader library,
# which brings zimol::zimol_common and Threads) or zimol::zimol_writer.
include(CMakePackageConfigHelpers)

install(TARGETS zimol_common zimol_writer zimol
  EXPORT zimolTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers include each other by bare name, so they go flat into include/zimol. Every
# header of the three library folders is taken, so that a new one needs no change here;
# a test or fuzz helper that lands in one of them is left out.
set(zimol_public_headers "")
foreach(dir IN ITEMS common writer reader)
  file(GLOB dir_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  list(APPEND zimol_public_headers ${dir_headers})
endforeach()
list(FILTER zimol_public_headers EXCLUDE REGEX "/(test|test_[^/]*|[^/]*_test|[^/]*fuzz[^/]*)[.]h$")
install(FILES ${zimol_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zimol)

set(zimol_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zimol)
install(EXPORT zimolTargets NAMESPACE zimol:: DESTINATION ${zimol_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zimolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zimolConfig.cmake
  INSTALL_DESTINATION ${zimol_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zimolConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zimolConfig.cmake ${PROJECT_BINARY_DIR}/zimolConfigVersion.cmake
  DESTINATION ${zimol_package_dir})
