# Builds the consumer project in SOURCE against the library as another project would, in WORK,
# and runs its programs (through EMULATOR, when one is given). The consumer uses the same compiler,
# flags (CXX_FLAGS), generator and toolchain file as this build. MODE says how it gets the library:
#   installed         the build tree BUILD installed into a fresh prefix, found by find_package
#                     with CMAKE_PREFIX_PATH alone, and through pkg-config by a plain compiler
#                     command
#   shared            the same for a shared build of PROJECT made here (pkg-config natively only)
#   fetch_content     PROJECT's source tree through FetchContent, which adds it as a subdirectory
#   add_subdirectory  PROJECT's source tree through add_subdirectory
#   release_recipe    the README's "Installed" commands, run as written in a copy of PROJECT's
#                     files (git's, or all but build/) into a fresh prefix, with the test tools
#                     hidden from them
# Each way, the consumer sees <service/...> and nothing else of the tree, and its own targets
# service and service_internal, one a shared library that links the library, do not clash.
file(REMOVE_RECURSE "${WORK}")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
  string(REPLACE "\r\n" "\n" out "${out}")
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(expected_output "service ${VERSION}\ntoken=shp***mer\n")
function(expect_output name)
  if(NOT output STREQUAL expected_output)
    message(FATAL_ERROR "unexpected output from the ${name} consumer:\n${output}")
  endif()
endfunction()

set(common -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
           "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
if(TOOLCHAIN)
  list(APPEND common "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()

# CMake: the consumer's own CMakeLists.txt, configured with ARGN.
function(consume_with_cmake name)
  set(build "${WORK}/${name}-consumer")
  step("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" ${common} ${ARGN})
  step("${CMAKE_COMMAND}" --build "${build}")
  step(${EMULATOR} "${build}/app${SUFFIX}")
  expect_output(${name})
  step(${EMULATOR} "${build}/service${SUFFIX}")
  expect_output("${name} shared-library")
endfunction()

# pkg-config: the flags of prefix's service.pc (with ARGN, such as --static) on one compiler
# command. Only that prefix is searched for .pc files, never the host's.
function(consume_with_pkg_config name prefix)
  file(GLOB_RECURSE pc_files "${prefix}/*/pkgconfig/service.pc")
  if(NOT pc_files)
    message(FATAL_ERROR "no service.pc installed under ${prefix}")
  endif()
  get_filename_component(pc_dir "${pc_files}" DIRECTORY)
  set(pkg_config "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${pc_dir}" --unset=PKG_CONFIG_PATH
                 "${PKG_CONFIG}")
  step(${pkg_config} --modversion service)
  if(NOT output STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "service.pc gives version ${output}, not ${VERSION}")
  endif()
  step(${pkg_config} --cflags --libs ${ARGN} service)
  separate_arguments(flags UNIX_COMMAND "${output}")
  set(link_flags "")
  if(TOOLCHAIN)
    list(APPEND link_flags -static)  # as the toolchain file links executables
  else()
    get_filename_component(libdir "${pc_dir}" DIRECTORY)
    list(APPEND link_flags "-Wl,-rpath,${libdir}")
  endif()
  set(app "${WORK}/${name}-pkg-config-app${SUFFIX}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  step("${COMPILER}" ${STD_FLAG} ${cxx_flags} -Wall -Wextra -Werror "${SOURCE}/main.cpp"
       "${SOURCE}/report.cpp" -o "${app}" ${flags} ${link_flags})
  step(${EMULATOR} "${app}")
  expect_output("${name} pkg-config")
endfunction()

if(MODE STREQUAL "installed")
  step("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix")
  consume_with_cmake(installed "-DCMAKE_PREFIX_PATH=${WORK}/prefix")
  consume_with_pkg_config(installed "${WORK}/prefix" --static)
elseif(MODE STREQUAL "shared")
  step("${CMAKE_COMMAND}" -S "${PROJECT}" -B "${WORK}/shared-build" ${common} -DBUILD_SHARED_LIBS=ON
       -DSERVICE_BUILD_TESTS=OFF -DSERVICE_BUILD_BENCHMARKS=OFF)
  step("${CMAKE_COMMAND}" --build "${WORK}/shared-build")
  step("${CMAKE_COMMAND}" --install "${WORK}/shared-build" --prefix "${WORK}/shared-prefix")
  file(GLOB_RECURSE shared_libraries "${WORK}/shared-prefix/*libservice.so"
                                     "${WORK}/shared-prefix/*libservice.dll")
  if(NOT shared_libraries)
    message(FATAL_ERROR "the shared build installed no shared library")
  endif()
  consume_with_cmake(shared "-DCMAKE_PREFIX_PATH=${WORK}/shared-prefix")
  # A plain link of a MinGW executable against a DLL would need the runtimes beside it; the
  # CMake consumer above covers the DLL.
  if(NOT TOOLCHAIN)
    consume_with_pkg_config(shared "${WORK}/shared-prefix")
  endif()
elseif(MODE STREQUAL "fetch_content")
  consume_with_cmake(fetch_content "-DSERVICE_SOURCE_DIR=${PROJECT}")
elseif(MODE STREQUAL "add_subdirectory")
  consume_with_cmake(add_subdirectory "-DSERVICE_SUBDIRECTORY=${PROJECT}")
elseif(MODE STREQUAL "release_recipe")
  # The tree as a fresh clone would have it: git's files, tracked or new, or everything but build/.
  set(tree "${WORK}/tree")
  execute_process(COMMAND git -C "${PROJECT}" ls-files --cached --others --exclude-standard
                  RESULT_VARIABLE status OUTPUT_VARIABLE files ERROR_QUIET)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" files "${files}")
    foreach(file IN LISTS files)
      if(file AND EXISTS "${PROJECT}/${file}")
        get_filename_component(folder "${tree}/${file}" DIRECTORY)
        file(COPY "${PROJECT}/${file}" DESTINATION "${folder}")
      endif()
    endforeach()
  else()
    file(COPY "${PROJECT}/" DESTINATION "${tree}" REGEX "^${PROJECT}/build$" EXCLUDE)
  endif()

  # The recipe's lines from the README, each a chain of commands joined by &&.
  file(READ "${PROJECT}/README.md" readme)
  if(NOT readme MATCHES "\n### Installed\n\n```sh\n([^`]*)```")
    message(FATAL_ERROR "the README has no sh block under \"### Installed\"")
  endif()
  string(REPLACE "/opt/service" "${WORK}/prefix" recipe "${CMAKE_MATCH_1}")
  string(REPLACE "&&" "\n" recipe "${recipe}")
  string(REGEX REPLACE "\n+$" "" recipe "${recipe}")
  string(REPLACE "\n" ";" recipe "${recipe}")
  # GoogleTest, Google Benchmark and doxygen are not found; find_program searches no folder of
  # the system, so valgrind, pkg-config and Wine are not found either. The compiler and the
  # build tool are named, as the machine's defaults would be.
  set(hidden -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF
      -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF "-DCMAKE_CXX_COMPILER=${COMPILER}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
  foreach(command IN LISTS recipe)
    separate_arguments(command UNIX_COMMAND "${command}")
    list(POP_FRONT command program)
    if(NOT program STREQUAL "cmake")
      message(FATAL_ERROR "the recipe runs ${program}; only cmake is expected")
    endif()
    if(command MATCHES "^--preset;")
      list(APPEND command ${hidden})
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" ${command} WORKING_DIRECTORY "${tree}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cmake ${command}\n${out}")
    endif()
  endforeach()
  consume_with_cmake(release "-DCMAKE_PREFIX_PATH=${WORK}/prefix")
  consume_with_pkg_config(release "${WORK}/prefix" --static)
else()
  message(FATAL_ERROR "MODE must be installed, shared, fetch_content, add_subdirectory or "
                      "release_recipe, not '${MODE}'")
endif()
