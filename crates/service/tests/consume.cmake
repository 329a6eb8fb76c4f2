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
# Each way, the consumer sees <service/...> and nothing else of the tree, its own targets
# service and service_internal, a shared library that links the library with an export header of
# its own and the program that loads it, do not clash, and its programs run installed as well,
# from their install prefix with the build tree moved away. Beside that, from an installed
# package: every public header stops a compilation below C++23 with one line, and a consumer
# built with another standard library (CLANGXX's libc++ against libstdc++, GXX's libstdc++ against
# libc++, as LIBCXX says the library has) or with _GLIBCXX_DEBUG fails to link, naming the
# setting.
file(REMOVE_RECURSE "${WORK}")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
  string(REPLACE "\r\n" "\n" out "${out}")
  set(output "${out}" PARENT_SCOPE)
endfunction()

# SERVICE_VERSION is MAJOR * 10000 + MINOR * 100 + PATCH, as the CHANGELOG promises (0.2.0 is 200).
string(REPLACE "." ";" version_parts "${VERSION}")
list(GET version_parts 0 version_major)
list(GET version_parts 1 version_minor)
list(GET version_parts 2 version_patch)
math(EXPR version_number "${version_major} * 10000 + ${version_minor} * 100 + ${version_patch}")
set(expected_output "service ${VERSION} ${VERSION} ${version_number}\ntoken=shp***mer\n")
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

# CMake: the consumer's own CMakeLists.txt, configured with ARGN. Its programs run in the build
# tree, then installed into WORK/<name>-consumer-prefix, with the build tree moved away so that
# nothing is found there.
function(consume_with_cmake name)
  set(build "${WORK}/${name}-consumer")
  step("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" ${common} ${ARGN})
  step("${CMAKE_COMMAND}" --build "${build}")
  step(${EMULATOR} "${build}/app${SUFFIX}")
  expect_output(${name})
  step(${EMULATOR} "${build}/service_internal${SUFFIX}")
  expect_output("${name} shared-library")
  set(prefix "${WORK}/${name}-consumer-prefix")
  step("${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")
  file(RENAME "${build}" "${build}.moved")
  step(${EMULATOR} "${prefix}/bin/app${SUFFIX}")
  expect_output("${name} installed")
  step(${EMULATOR} "${prefix}/bin/service_internal${SUFFIX}")
  expect_output("${name} installed shared-library")
  file(RENAME "${build}.moved" "${build}")
endfunction()

# A consumer built with another standard library or another _GLIBCXX_DEBUG setting than the
# library, configured with ARGN: configured, it fails to build, at the link, on the check function
# of <service/export.hpp> whose name says which setting the library lacks.
function(expect_link_refused name symbol)
  set(build "${WORK}/${name}-consumer")
  step("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" ${ARGN})
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "the ${name} consumer links against a library built otherwise:\n${out}")
  endif()
  if(NOT out MATCHES "[^\n]*undefined reference to [^\n]*service::abi::${symbol}\\(\\)[^\n]*")
    message(FATAL_ERROR "the ${name} consumer fails, but not on service::abi::${symbol}():\n${out}")
  endif()
  message(STATUS "the ${name} consumer: ${CMAKE_MATCH_0}")
endfunction()

# Each public header compiled alone by COMPILER with ARGN (a standard below C++23, or a standard
# library without std::expected) fails with exactly one error, the #error that says what to ask
# for; and so do all of them together. <service/version.hpp> alone compiles with any standard.
function(expect_standard_refused name prefix compiler)
  file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/service/*.hpp")
  list(REMOVE_ITEM headers service/version.hpp)
  set(all "")
  set(sources "")
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" stem)
    file(WRITE "${WORK}/${name}/${stem}.cpp" "#include <${header}>\n")
    list(APPEND sources "${WORK}/${name}/${stem}.cpp")
    string(APPEND all "#include <${header}>\n")
  endforeach()
  file(WRITE "${WORK}/${name}/all.cpp" "${all}")
  list(APPEND sources "${WORK}/${name}/all.cpp")
  foreach(source IN LISTS sources)
    execute_process(COMMAND "${compiler}" ${ARGN} -fsyntax-only "-I${prefix}/include" "${source}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REPLACE ";" "," out "${out}")
    string(REGEX MATCHALL "[^\n]*: (fatal )?error:[^\n]*" errors "${out}")
    list(LENGTH errors count)
    if(status EQUAL 0 OR NOT count EQUAL 1
       OR NOT errors MATCHES "C\\+\\+23 is needed \\(std::expected\\)")
      file(READ "${source}" text)
      message(FATAL_ERROR "${name}: ${text}does not stop at one error that asks for C++23 "
                          "(${count} errors, status ${status}):\n${out}")
    endif()
  endforeach()
  message(STATUS "${name}: ${errors}")
  file(WRITE "${WORK}/${name}/version.cpp"
       "#include <service/version.hpp>\nint v = SERVICE_VERSION;\n")
  step("${compiler}" ${ARGN} -fsyntax-only "-I${prefix}/include" "${WORK}/${name}/version.cpp")
endfunction()

# The mismatched consumers of the package under prefix: those of the other standard library where
# there is a compiler for it (natively), and with _GLIBCXX_DEBUG against libstdc++.
function(expect_mismatches_refused name prefix)
  set(configure -G "${GENERATOR}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
                "-DCMAKE_PREFIX_PATH=${prefix}")
  if(LIBCXX)
    if(GXX AND NOT TOOLCHAIN)
      expect_link_refused(${name}-libstdcxx library_built_with_libstdcxx ${configure}
                          "-DCMAKE_CXX_COMPILER=${GXX}")
    endif()
  else()
    if(TOOLCHAIN)
      list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
    endif()
    expect_link_refused(${name}-glibcxx-debug library_built_with_glibcxx_debug ${configure}
                        "-DCMAKE_CXX_COMPILER=${COMPILER}"
                        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -D_GLIBCXX_DEBUG")
    if(CLANGXX AND NOT TOOLCHAIN)
      expect_link_refused(${name}-libcxx library_built_with_libcxx ${configure}
                          "-DCMAKE_CXX_COMPILER=${CLANGXX}" -DCMAKE_CXX_FLAGS=-stdlib=libc++)
    endif()
  endif()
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
       "${SOURCE}/report.cpp" "${SOURCE}/feature_checks.cpp" -o "${app}" ${flags} ${link_flags})
  step(${EMULATOR} "${app}")
  expect_output("${name} pkg-config")
endfunction()

# The headers installed under prefix are the public ones and no others: those that take the export
# header, but for the other platform's, beside version.hpp and export.hpp.
function(expect_public_headers prefix)
  file(GLOB public RELATIVE "${PROJECT}/crates/service/src"
       "${PROJECT}/crates/service/src/*/*.hpp")
  if(SUFFIX STREQUAL ".exe")
    set(other_platform linux/systemd_credential.hpp)
  else()
    set(other_platform windows/credential_store.hpp windows/protected_fallback_file.hpp)
  endif()
  set(expected service/version.hpp service/export.hpp)
  foreach(header IN LISTS public)
    file(READ "${PROJECT}/crates/service/src/${header}" text)
    list(FIND other_platform "${header}" other)
    if(text MATCHES "#include <service/export.hpp>" AND other EQUAL -1)
      list(APPEND expected "service/${header}")
    endif()
  endforeach()
  file(GLOB_RECURSE installed RELATIVE "${prefix}/include" "${prefix}/include/*")
  list(SORT expected)
  list(SORT installed)
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed headers: ${installed}\nnot the public ones: ${expected}")
  endif()
endfunction()

# The package's version file, as find_package(service <requested>) reads it, takes `requested`
# exactly when `compatible` says so: while the major version is 0, only the same minor version.
function(expect_version_compatibility prefix requested compatible)
  file(GLOB_RECURSE version_file "${prefix}/serviceConfigVersion.cmake")
  set(PACKAGE_FIND_NAME service)
  set(PACKAGE_FIND_VERSION "${requested}")
  string(REPLACE "." ";" parts "${requested}")
  list(LENGTH parts PACKAGE_FIND_VERSION_COUNT)
  list(APPEND parts 0 0 0)
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
  set(PACKAGE_FIND_VERSION_TWEAK 0)
  set(CMAKE_SIZEOF_VOID_P "")
  include("${version_file}")
  if(compatible AND NOT PACKAGE_VERSION_COMPATIBLE)
    message(FATAL_ERROR "the package ${VERSION} refuses find_package(service ${requested})")
  elseif(NOT compatible AND PACKAGE_VERSION_COMPATIBLE)
    message(FATAL_ERROR "the package ${VERSION} takes find_package(service ${requested})")
  endif()
endfunction()

# A project that builds the library as part of itself gets the library alone: no tests, no tools,
# and nothing of the library's in what its own install puts in place, only its own programs and
# library (whose file is named libservice too).
function(expect_library_alone name)
  set(build "${WORK}/${name}-consumer")
  file(GLOB_RECURSE test_files "${build}/CTestTestfile.cmake")
  foreach(file IN LISTS test_files)
    file(READ "${file}" text)
    if(text MATCHES "add_test")
      message(FATAL_ERROR "the ${name} consumer's build defines the library's tests: ${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE tools "${build}/service-secret${SUFFIX}")
  if(tools)
    message(FATAL_ERROR "the ${name} consumer's build built the library's tools: ${tools}")
  endif()
  step("${CMAKE_COMMAND}" --install "${build}" --prefix "${WORK}/${name}-install")
  file(GLOB_RECURSE installed RELATIVE "${WORK}/${name}-install" "${WORK}/${name}-install/*")
  if(SUFFIX STREQUAL ".exe")
    set(own bin/app.exe bin/service_internal.exe bin/libservice.dll lib/libservice.dll.a)
  else()
    set(own bin/app bin/service_internal lib/libservice.so)
  endif()
  list(SORT installed)
  list(SORT own)
  if(NOT installed STREQUAL own)
    message(FATAL_ERROR "the ${name} consumer's install puts ${installed}, not its own ${own}")
  endif()
endfunction()

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" version_major_minor "${VERSION}")
set(version_major "${CMAKE_MATCH_1}")
set(version_minor "${CMAKE_MATCH_2}")

if(MODE STREQUAL "installed")
  step("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix")
  expect_public_headers("${WORK}/prefix")
  math(EXPR next_minor "${version_minor} + 1")
  math(EXPR next_major "${version_major} + 1")
  expect_version_compatibility("${WORK}/prefix" "${VERSION}" TRUE)
  expect_version_compatibility("${WORK}/prefix" "${version_major}.${version_minor}" TRUE)
  expect_version_compatibility("${WORK}/prefix" "${version_major}.${next_minor}" FALSE)
  expect_version_compatibility("${WORK}/prefix" "${next_major}.0" FALSE)
  if(version_minor GREATER 0)
    math(EXPR previous_minor "${version_minor} - 1")
    if(version_major EQUAL 0)
      expect_version_compatibility("${WORK}/prefix" "${version_major}.${previous_minor}" FALSE)
    else()
      expect_version_compatibility("${WORK}/prefix" "${version_major}.${previous_minor}" TRUE)
    endif()
  endif()
  consume_with_cmake(installed "-DCMAKE_PREFIX_PATH=${WORK}/prefix")
  consume_with_pkg_config(installed "${WORK}/prefix" --static)
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  expect_standard_refused(gnu++17 "${WORK}/prefix" "${COMPILER}" ${cxx_flags} -std=gnu++17)
  expect_standard_refused(c++20 "${WORK}/prefix" "${COMPILER}" ${cxx_flags} -std=c++20)
  if(CLANGXX AND NOT TOOLCHAIN)
    # Clang 16 has C++23 (as c++2b), but libstdc++ 12 gives it no std::expected.
    expect_standard_refused(clang-libstdcxx "${WORK}/prefix" "${CLANGXX}" -std=c++2b
                            -stdlib=libstdc++)
  endif()
  expect_mismatches_refused(installed "${WORK}/prefix")
elseif(MODE STREQUAL "shared")
  # BUILD_TESTING=OFF alone turns the tests off, and the benchmarks with them.
  step("${CMAKE_COMMAND}" -S "${PROJECT}" -B "${WORK}/shared-build" ${common} -DBUILD_SHARED_LIBS=ON
       -DBUILD_TESTING=OFF)
  file(STRINGS "${WORK}/shared-build/CMakeCache.txt" tests_option REGEX "^SERVICE_BUILD_TESTS:")
  if(NOT tests_option STREQUAL "SERVICE_BUILD_TESTS:BOOL=OFF")
    message(FATAL_ERROR "-DBUILD_TESTING=OFF leaves ${tests_option}")
  endif()
  step("${CMAKE_COMMAND}" --build "${WORK}/shared-build")
  step("${CMAKE_COMMAND}" --install "${WORK}/shared-build" --prefix "${WORK}/shared-prefix")
  file(GLOB_RECURSE shared_libraries "${WORK}/shared-prefix/*libservice.so"
                                     "${WORK}/shared-prefix/*libservice-*.dll")
  if(NOT shared_libraries)
    message(FATAL_ERROR "the shared build installed no shared library")
  endif()
  # The soname carries the minor version while the major one is 0, which may break the ABI in
  # any minor release; the major alone after. A DLL's file name carries the same.
  if(version_major EQUAL 0)
    set(abi_version "${version_major}.${version_minor}")
  else()
    set(abi_version "${version_major}")
  endif()
  if(SUFFIX STREQUAL ".exe")
    file(GLOB_RECURSE dlls RELATIVE "${WORK}/shared-prefix" "${WORK}/shared-prefix/*.dll")
    if(NOT dlls STREQUAL "bin/libservice-${abi_version}.dll")
      message(FATAL_ERROR
              "the shared build installed ${dlls}, not bin/libservice-${abi_version}.dll")
    endif()
  else()
    set(soname "libservice.so.${abi_version}")
    get_filename_component(libdir "${shared_libraries}" DIRECTORY)
    file(GLOB links RELATIVE "${libdir}" "${libdir}/libservice.so*")
    list(SORT links)
    set(expected_links libservice.so "${soname}" "libservice.so.${VERSION}")
    list(SORT expected_links)
    if(NOT links STREQUAL expected_links)
      message(FATAL_ERROR "the shared library's files are ${links}, not ${expected_links}")
    endif()
  endif()
  # Installed, the consumer's programs find the library through the run path it is configured
  # with, as the README says.
  get_filename_component(libdir "${shared_libraries}" DIRECTORY)
  consume_with_cmake(shared "-DCMAKE_PREFIX_PATH=${WORK}/shared-prefix"
                     "-DCMAKE_INSTALL_RPATH=${libdir}")
  expect_mismatches_refused(shared "${WORK}/shared-prefix")
  # A plain link of a MinGW executable against a DLL would need the runtimes beside it; the
  # CMake consumer above covers the DLL.
  if(NOT TOOLCHAIN)
    consume_with_pkg_config(shared "${WORK}/shared-prefix")
  endif()
elseif(MODE STREQUAL "fetch_content")
  consume_with_cmake(fetch_content "-DSERVICE_SOURCE_DIR=${PROJECT}" -DBUILD_TESTING=ON)
  expect_library_alone(fetch_content)
elseif(MODE STREQUAL "add_subdirectory")
  consume_with_cmake(add_subdirectory "-DSERVICE_SUBDIRECTORY=${PROJECT}")
  expect_library_alone(add_subdirectory)
elseif(MODE STREQUAL "release_recipe")
  # The tree as a fresh clone would have it: git's files, tracked or new, or everything but build/
  # where the project is not a checkout of its own (a copy inside another checkout's ignored
  # folder would list nothing).
  set(tree "${WORK}/tree")
  execute_process(COMMAND git -C "${PROJECT}" rev-parse --show-toplevel
                  RESULT_VARIABLE status OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${PROJECT}" project_path)
    if(NOT top STREQUAL project_path)
      set(status 1)
    endif()
  endif()
  if(status EQUAL 0)
    execute_process(COMMAND git -C "${PROJECT}" ls-files --cached --others --exclude-standard
                    RESULT_VARIABLE status OUTPUT_VARIABLE files ERROR_QUIET)
  endif()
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
  string(REPLACE "&&" "\n" recipe "${CMAKE_MATCH_1}")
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
    # The prefix is put in once the line is split, so that a WORK with a space stays one argument.
    separate_arguments(words UNIX_COMMAND "${command}")
    set(command "")
    foreach(word IN LISTS words)
      string(REPLACE "/opt/service" "${WORK}/prefix" word "${word}")
      list(APPEND command "${word}")
    endforeach()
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
