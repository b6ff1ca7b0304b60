# Debian packages from the build tree: `cpack -G DEB` in the build folder.
# One package per install component:
#   lib   -> libclog<soversion>  the shared library
#   dev   -> libclog-dev         headers, clog.pc, the CMake package, libclog.so
#   tools -> clog-tools          the commands and their man pages
#   python -> python3-clog       the Python package
# Run-time dependencies come from dpkg-shlibdeps, the library's own from the
# shlibs file the library package ships.

set(CLOG_PACKAGE_CONTACT "clog developers <clog@example.org>" CACHE STRING
  "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME clog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CLOG_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools python)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libclog${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The library lies in a folder ldconfig caches.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION "fixed-size circular log files - shared library
clog keeps a log in a file of fixed size: lines are appended round-robin,
each with a sequence number, the oldest overwritten first. Many threads and
processes can append to and read one log at once.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libclog-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
# clog-spdlog.pc and clog_spdlog.hpp need spdlog's own development files.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS libspdlog-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION "fixed-size circular log files - development files
clog keeps a log in a file of fixed size: lines are appended round-robin,
each with a sequence number, the oldest overwritten first.
.
This package holds the C header clog.h, the C++ header clog.hpp, the
spdlog sink clog_spdlog.hpp, the pkg-config files clog.pc and clog-spdlog.pc
and the CMake package clog.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME clog-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "fixed-size circular log files - commands
clog keeps a log in a file of fixed size: lines are appended round-robin,
each with a sequence number, the oldest overwritten first.
.
This package holds the commands: ringmake creates a log, ringlog appends
to one, ringcat prints or follows one, ringinfo describes one, ringverify
checks one, ringresize gives one a new geometry, ringsyslogd receives
syslog messages into one, ringship sends one to a central collector and
ringweb shows logs in a web browser, live.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-clog)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# Pure Python over the shared library, loaded by its soname at run time.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libclog${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "fixed-size circular log files - Python package
clog keeps a log in a file of fixed size: lines are appended round-robin,
each with a sequence number, the oldest overwritten first.
.
This package holds the Python package clog, with a logging handler.")

# dpkg-shlibdeps learns which package provides libclog.so.N from a package
# build tree holding the library and its shlibs file; the packages are built
# one by one, so the pre-build step lays out such a tree beside them.
set(CPACK_CLOG_SHLIBS_TREE ${PROJECT_BINARY_DIR}/cpack-shlibs/${CPACK_DEBIAN_LIB_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_CLOG_SHLIBS_TREE}/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_CLOG_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_CLOG_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_CLOG_SONAME libclog.so.${PROJECT_VERSION_MAJOR})
set(CPACK_CLOG_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFiles.cmake)

include(CPack)
