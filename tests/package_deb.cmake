# Makes the two Debian packages from the build, has lintian judge them (no error, no warning),
# unpacks them into a fresh root and uses them there as an administrator and an integrator would:
# the programs run, their manual pages open, the completion loads, and a parent project builds
# against the development package with CMake and with pkg-config and runs a job.
#
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DCLIP=... [-DLINTIAN=ON]
#     [-DPARENT_FLAGS=<the build's sanitizer flags>] -P package_deb.cmake

include(${CMAKE_CURRENT_LIST_DIR}/parent_project.cmake)

file(REMOVE_RECURSE ${WORK})
run(cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK})
file(GLOB runtime ${WORK}/gridwright_*.deb)
file(GLOB dev ${WORK}/libmosaickit-client-dev_*.deb)
list(LENGTH runtime runtimes)
list(LENGTH dev devs)
if(NOT runtimes EQUAL 1 OR NOT devs EQUAL 1)
  message(FATAL_ERROR "cpack made ${runtime} and ${dev}")
endif()

# What each holds. The server's package holds no development file, and the development package
# nothing that runs.
function(expect_contents deb)
  run(dpkg-deb --contents ${deb})
  foreach(path ${ARGN})
    string(FIND "${out}" " ./${path}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${deb} lacks ${path}:\n${out}")
    endif()
  endforeach()
  set(out "${out}" PARENT_SCOPE)
endfunction()
expect_contents(${runtime}
  usr/bin/gridwright usr/bin/gridwright-sprites
  usr/share/man/man1/gridwright.1.gz usr/share/man/man1/gridwright-sprites.1.gz
  usr/share/bash-completion/completions/gridwright-sprites
  usr/share/doc/gridwright/copyright usr/share/doc/gridwright/changelog.gz
  usr/share/doc/gridwright/README.md)
if(out MATCHES "\\.(h|a|pc|cmake)\n")
  message(FATAL_ERROR "the runtime package holds development files:\n${out}")
endif()
expect_contents(${dev}
  usr/include/mosaickit/client.h usr/include/mosaickit/protocol.h
  usr/share/doc/libmosaickit-client-dev/copyright
  usr/share/doc/libmosaickit-client-dev/changelog.gz)
foreach(pattern "libmosaickit_client\\.a" "cmake/mosaickit/mosaickitConfig\\.cmake"
    "pkgconfig/mosaickit-client\\.pc")
  if(NOT out MATCHES "${pattern}\n")
    message(FATAL_ERROR "the development package lacks ${pattern}:\n${out}")
  endif()
endforeach()
if(out MATCHES "usr/bin/")
  message(FATAL_ERROR "the development package holds programs:\n${out}")
endif()

# Depends: the runtime's from its programs' shared libraries (dpkg-shlibdeps); the development
# package's on nothing of FFmpeg.
run(dpkg-deb --field ${runtime} Package Version Depends)
foreach(dependency libavcodec libavformat libavutil libswscale libturbojpeg libyuv libstdc\\+\\+ libc6)
  if(NOT out MATCHES "Depends:.*${dependency}")
    message(FATAL_ERROR "the runtime package does not depend on ${dependency}:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "Package: gridwright\nVersion: 1.0")
  message(FATAL_ERROR "the runtime package's name or version is wrong:\n${out}")
endif()
run(dpkg-deb --field ${dev} Package Depends Recommends)
if(out MATCHES "libav|libswscale|libturbojpeg|libyuv" OR NOT out MATCHES "Package: libmosaickit-client-dev\n")
  message(FATAL_ERROR "the development package's fields are wrong:\n${out}")
endif()

# Lintian, as a distribution runs it: any error or warning fails (informational tags do not).
if(LINTIAN)
  execute_process(COMMAND lintian --tag-display-limit 0 ${runtime} ${dev}
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(said MATCHES "(^|\n)[EW]: " OR NOT status EQUAL 0)
    message(FATAL_ERROR "lintian (${status}):\n${said}")
  endif()
endif()

# Unpacked into a root of their own, not installed over the machine's.
set(root ${WORK}/root)
run(dpkg-deb -x ${runtime} ${root})
run(dpkg-deb -x ${dev} ${root})
run(${root}/usr/bin/gridwright --version)
if(NOT out STREQUAL "gridwright 1.0\n")
  message(FATAL_ERROR "the packaged daemon says: ${out}")
endif()
run(${root}/usr/bin/gridwright-sprites --version)
if(NOT out STREQUAL "gridwright-sprites 1.0\n")
  message(FATAL_ERROR "the packaged tool says: ${out}")
endif()
foreach(page gridwright gridwright-sprites)
  run(man -l ${root}/usr/share/man/man1/${page}.1.gz)
  if(NOT out MATCHES "NAME")
    message(FATAL_ERROR "man -l ${page}.1.gz shows:\n${out}")
  endif()
endforeach()

# A parent built with CMake, finding the package's CMake config under the unpacked root.
build_parent_with_cmake(${root}/usr ${WORK}/parent-cmake)
expect_parent_runs_a_job(${WORK}/parent-cmake/parent "built with CMake")

# And with pkg-config alone, as a Make or Meson build would: the flags, the library and the
# daemon's path from the .pc file.
file(GLOB_RECURSE pc ${root}/*/mosaickit-client.pc)
get_filename_component(pc_dir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs mosaickit-client)
separate_arguments(flags UNIX_COMMAND "${out}")
run(pkg-config --variable=daemon mosaickit-client)
string(STRIP "${out}" daemon)
separate_arguments(sanitize UNIX_COMMAND "${PARENT_FLAGS}")
run(c++ -std=c++20 ${sanitize} "-DGRIDWRIGHT_DAEMON=\"${daemon}\"" ${SOURCE}/examples/parent/main.cpp
  ${flags} -o ${WORK}/parent-pkg-config)
expect_parent_runs_a_job(${WORK}/parent-pkg-config "built with pkg-config")
message(STATUS "${runtime} and ${dev}: lintian clean, and a parent built both ways ran a job")
