# The man pages, and the two Debian packages CPack makes (scripts/package.sh):
#   zimol         the programs, their man pages, the shell completion, copyright and changelog
#   libzimol-dev  the static libraries, the public headers, the CMake package and zimol.pc
# With ZIMOL_PACKAGE the man pages and changelogs go in gzipped (gzip -9n) and each package
# gets its copyright and changelog in share/doc/PACKAGE, as Debian has them.
set(zimol_man_pages zimol.1 zimolw.1 zimolr.1)
if(NOT ZIMOL_PACKAGE)
  list(TRANSFORM zimol_man_pages PREPEND ${PROJECT_SOURCE_DIR}/docs/)
  install(FILES ${zimol_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zimol)
  return()
endif()

find_program(ZIMOL_GZIP gzip REQUIRED)
set(zimol_gzipped)
foreach(source IN ITEMS docs/zimol.1 docs/zimolw.1 docs/zimolr.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(out ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${ZIMOL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND zimol_gzipped ${out})
endforeach()
add_custom_target(zimol_gzipped ALL DEPENDS ${zimol_gzipped})
foreach(page IN LISTS zimol_man_pages)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zimol)
endforeach()
foreach(component IN ITEMS zimol libzimol-dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zimol)
set(CPACK_PACKAGE_VENDOR "The ZIMOL maintainers")
set(CPACK_PACKAGE_CONTACT "ZIMOL maintainers <maintainers@users.noreply.c-seed-c8ef66c0.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL zimol libzimol-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_ZIMOL_PACKAGE_NAME zimol)
set(CPACK_DEBIAN_ZIMOL_PACKAGE_SECTION utils)
# zimol mount needs fusermount3; zimol convert loads libarchive when it runs.
set(CPACK_DEBIAN_ZIMOL_PACKAGE_RECOMMENDS "fuse3, libarchive13")
set(CPACK_COMPONENT_ZIMOL_DESCRIPTION "tools for ZIMOL flat file archives
zimol lists, extracts, creates, appends to, deletes from, checks, converts
(to and from tar, zip, 7z and cpio, through libarchive) and mounts
(through FUSE) ZIMOL archives; zimolw packs the files a list file names and
zimolr extracts an archive, as the original tools did.")

set(CPACK_DEBIAN_LIBZIMOL-DEV_PACKAGE_NAME libzimol-dev)
set(CPACK_DEBIAN_LIBZIMOL-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_LIBZIMOL-DEV_DESCRIPTION "libraries to read and write ZIMOL flat file archives
Static libraries and headers (<zimol/zimol.h> to read an archive,
<zimol/builder.h> to write one), with a CMake package (find_package(zimol))
and a pkg-config file (pkg-config --cflags --libs zimol).")

include(CPack)
