# Installs the build tree BUILD into a fresh prefix under WORK, then configures, builds and runs
# the consumer project in SOURCE against it with the same compiler and generator.
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

step("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
step("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/build" -G "${GENERATOR}"
     "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}")
step("${CMAKE_COMMAND}" --build "${WORK}/build")
step("${WORK}/build/app")
if(NOT output STREQUAL "token=shp***mer\n")
  message(FATAL_ERROR "unexpected output from the consumer: ${output}")
endif()
