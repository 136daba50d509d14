# The parent project of examples/parent, as the install and package tests build and run it.
# Uses SOURCE (the repository) and PARENT_FLAGS (the build's sanitizer flags, if any).

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

# Configures and builds it in `dir` with CMake, as an integrator's would be: only the prefix
# where gridwright is known.
function(build_parent_with_cmake prefix dir)
  run(${CMAKE_COMMAND} -S ${SOURCE}/examples/parent -B ${dir} -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${PARENT_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${PARENT_FLAGS}")
  run(${CMAKE_COMMAND} --build ${dir})
endfunction()

# Runs a built parent on CLIP (and further arguments); it must greet the daemon and get a JPEG.
# `how` names the build in the failure.
function(expect_parent_runs_a_job program how)
  run(${program} ${CLIP} ${ARGN})
  if(NOT out MATCHES "daemon: gridwright 1.0, 4 jobs at once\nresult: 1 JPEG of [0-9]+ bytes")
    message(FATAL_ERROR "the parent ${how} printed:\n${out}")
  endif()
endfunction()
