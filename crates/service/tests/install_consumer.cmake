# Builds the consumer project in SOURCE against the library twice, each time installed into a
# fresh prefix under WORK and found by find_package: first the build tree BUILD as it is, then a
# shared build of PROJECT made here. The consumer uses the same compiler, generator and toolchain
# file, and runs through EMULATOR when one is given.
file(REMOVE_RECURSE "${WORK}")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
  string(REPLACE "\r\n" "\n" out "${out}")
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(common -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
if(TOOLCHAIN)
  list(APPEND common "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()

function(consume name prefix)
  set(build "${WORK}/${name}-consumer")
  # service_DIR, since a cross toolchain searches for packages only under its own root.
  step("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" ${common} "-DCMAKE_PREFIX_PATH=${prefix}"
       "-Dservice_DIR=${prefix}/lib/cmake/service")
  step("${CMAKE_COMMAND}" --build "${build}")
  step(${EMULATOR} "${build}/app${SUFFIX}")
  if(NOT output STREQUAL "token=shp***mer\n")
    message(FATAL_ERROR "unexpected output from the ${name} consumer: ${output}")
  endif()
endfunction()

step("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix")
consume(as-built "${WORK}/prefix")

step("${CMAKE_COMMAND}" -S "${PROJECT}" -B "${WORK}/shared-build" ${common} -DBUILD_SHARED_LIBS=ON
     -DSERVICE_BUILD_TESTS=OFF -DSERVICE_BUILD_BENCHMARKS=OFF -DSERVICE_WARNINGS_AS_ERRORS=ON)
step("${CMAKE_COMMAND}" --build "${WORK}/shared-build")
step("${CMAKE_COMMAND}" --install "${WORK}/shared-build" --prefix "${WORK}/shared-prefix")
file(GLOB_RECURSE shared_libraries "${WORK}/shared-prefix/*libservice.so" "${WORK}/shared-prefix/*libservice.dll")
if(NOT shared_libraries)
  message(FATAL_ERROR "the shared build installed no shared library")
endif()
consume(shared "${WORK}/shared-prefix")
