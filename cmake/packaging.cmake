# The Debian packages: `cpack -G DEB` in the build folder makes two, one per install component.
#
#   gridwright_VERSION_ARCH.deb               the daemon, gridwright-sprites, their manual pages
#                                             and bash completion: what a server that runs them
#                                             needs. Its Depends come from the programs' shared
#                                             libraries (dpkg-shlibdeps), so it installs with
#                                             `apt-get install ./gridwright_*.deb` on the Debian
#                                             it was built on.
#   libmosaickit-client-dev_VERSION_ARCH.deb  the client library (static), its headers, its CMake
#                                             package and pkg-config file, for building parent
#                                             programs; it depends on nothing of FFmpeg.
#
# Each carries the copyright (machine-readable, MIT) and a changelog in /usr/share/doc/PACKAGE.
# GRIDWRIGHT_MAINTAINER names who answers for the packages; set it to your own address when you
# build packages that others install (cmake -DGRIDWRIGHT_MAINTAINER="Name <you@example.net>").

set(GRIDWRIGHT_MAINTAINER "gridwright authors <gridwright@example.org>" CACHE STRING
  "The Debian packages' Maintainer: \"Name <address>\"")

set(GRIDWRIGHT_RUNTIME_PACKAGE gridwright)
set(GRIDWRIGHT_DEV_PACKAGE libmosaickit-client-dev)

# The copyright file and the changelog (gzip -9n) of each package, made at configure time.
foreach(component runtime dev)
  string(TOUPPER ${component} COMPONENT)
  set(PACKAGE ${GRIDWRIGHT_${COMPONENT}_PACKAGE})
  set(VERSION ${PROJECT_VERSION})
  set(doc ${PROJECT_BINARY_DIR}/debian-doc/${PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${doc}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "cannot gzip ${doc}/changelog")
  endif()
  install(FILES ${doc}/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${GRIDWRIGHT_RUNTIME_PACKAGE} COMPONENT runtime)

set(CPACK_PACKAGE_NAME gridwright)
set(CPACK_PACKAGE_VENDOR "the gridwright authors")
set(CPACK_PACKAGE_CONTACT "${GRIDWRIGHT_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GRIDWRIGHT_MAINTAINER}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${GRIDWRIGHT_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "JPEG thumbnail grids and sprite sheets from compressed video
gridwright is a daemon that a video recorder or media server starts as a
child process: it turns H.264, H.265, AV1 and VP9 access units into JPEG
thumbnail grids over a binary frame protocol on its standard input and
output.

gridwright-sprites turns video files, or whole folders of them, into
scrub-preview sprite sheets and the thumbnail tracks that players read
(WebVTT, HLS image playlists, DASH thumbnail tiles, Roku BIF), and can
watch folders to keep a library's thumbnails current.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${GRIDWRIGHT_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# A parent runs the daemon where it is deployed, not necessarily where it is built.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "${GRIDWRIGHT_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkgconf")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for parent programs of the gridwright daemon
The parent's side of the gridwright thumbnail daemon's protocol: a static
C++ library that starts the daemon as a child process, sends it jobs and
reads its replies, with helpers that cut H.264, H.265, AV1 and VP9 streams
into the access units a job carries. It links only the C++ standard
library and POSIX threads.

This package holds the library, its headers, a CMake package (mosaickit,
target mosaickit::client) and a pkg-config file (mosaickit-client).")
include(CPack)
