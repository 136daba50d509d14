# Installs the build into a fresh prefix, checks the installed tree, then builds and runs the
# parent project of examples/parent against it: it must run a job through the installed daemon
# and link nothing of FFmpeg.
#
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DCLIP=... -DCMAKE_INSTALL_BINDIR=...
#     -DCMAKE_INSTALL_LIBDIR=... -DCMAKE_INSTALL_INCLUDEDIR=... -DCMAKE_INSTALL_MANDIR=...
#     [-DPARENT_FLAGS=<the build's sanitizer flags>] -P install_parent.cmake

include(${CMAKE_CURRENT_LIST_DIR}/parent_project.cmake)

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

foreach(path
    ${CMAKE_INSTALL_BINDIR}/gridwright
    ${CMAKE_INSTALL_BINDIR}/gridwright-sprites
    ${CMAKE_INSTALL_LIBDIR}/libmosaickit_client.a
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/protocol.h
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/frame_io.h
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/annexb.h
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/av1.h
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/vp9.h
    ${CMAKE_INSTALL_INCLUDEDIR}/mosaickit/client.h
    ${CMAKE_INSTALL_LIBDIR}/cmake/mosaickit/mosaickitConfig.cmake
    ${CMAKE_INSTALL_LIBDIR}/cmake/mosaickit/mosaickitConfigVersion.cmake
    ${CMAKE_INSTALL_LIBDIR}/cmake/mosaickit/mosaickitTargets.cmake
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig/mosaickit-client.pc
    ${CMAKE_INSTALL_MANDIR}/man1/gridwright.1.gz
    ${CMAKE_INSTALL_MANDIR}/man1/gridwright-sprites.1.gz
    share/bash-completion/completions/gridwright-sprites)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
# Nothing of the daemon's own library or of the tests goes with it: those 16 files, the
# export's file for the build's configuration, and each package's copyright and changelog (and
# the README with the programs).
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(LENGTH installed count)
if(NOT count EQUAL 22)
  message(FATAL_ERROR "installed ${count} files, not 22:\n${installed}")
endif()

run(${prefix}/${CMAKE_INSTALL_BINDIR}/gridwright --version)
if(NOT out STREQUAL "gridwright 1.0\n")
  message(FATAL_ERROR "installed daemon says: ${out}")
endif()

build_parent_with_cmake(${prefix} ${WORK}/parent)
expect_parent_runs_a_job(${WORK}/parent/parent "built against the install" ${WORK}/row.jpg)
run(ldd ${WORK}/parent/parent)
if(out MATCHES "libav|libswscale|libturbojpeg|libyuv")
  message(FATAL_ERROR "the parent links a media library:\n${out}")
endif()
message(STATUS "installed ${count} files; the parent ran a job and links no media library")
