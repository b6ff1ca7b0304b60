# Run by CPack after it has installed each component into its staging
# folder and before it builds the packages: adds what a Debian package carries
# besides the installed files, and changes nothing in a plain install.

set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
set(libpkg ${CPACK_DEBIAN_LIB_PACKAGE_NAME})
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

find_program(GZIP gzip REQUIRED)
# Maximum compression, and no name or time stamp, so that a rebuild gives
# the same bytes.
function(gzip_file file)
  execute_process(COMMAND ${GZIP} -9nf ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} up)
  set(pkg ${CPACK_DEBIAN_${up}_PACKAGE_NAME})
  set(doc ${stage}/${component}${prefix}/share/doc/${pkg})
  file(MAKE_DIRECTORY ${doc})
  file(COPY ${CPACK_CLOG_DEBIAN_DIR}/copyright DESTINATION ${doc}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(WRITE ${doc}/changelog.Debian
"${pkg} (${version}) unstable; urgency=medium

  * Package built from the clog build tree.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
  gzip_file(${doc}/changelog.Debian)
  file(CHMOD ${doc}/changelog.Debian.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # Man pages are installed plain; packages carry them compressed.
  file(GLOB_RECURSE pages ${stage}/${component}${prefix}/${CPACK_CLOG_MANDIR}/*)
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      gzip_file(${page})
    endif()
  endforeach()

  # Folders are created with the umask of whoever builds the packages; the
  # packages get the usual 0755.
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${stage}/${component}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND NOT IS_SYMLINK ${dir})
      file(CHMOD ${dir} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()

# The tree that tells dpkg-shlibdeps, while it works on the commands, that
# the library comes from the library package.
set(tree ${CPACK_CLOG_SHLIBS_TREE})
file(REMOVE_RECURSE ${tree})
file(MAKE_DIRECTORY ${tree}/DEBIAN)
file(WRITE ${tree}/DEBIAN/shlibs
  "libclog ${CPACK_PACKAGE_VERSION_MAJOR} ${libpkg} (${CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY} ${version})\n")
file(COPY ${stage}/lib${prefix}/${CPACK_CLOG_LIBDIR}/${CPACK_CLOG_SONAME}
  DESTINATION ${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS} FOLLOW_SYMLINK_CHAIN)
