# Target helpers shared by every folder.

# Warnings for our own code; errors in CI and scripts/ (QV_WERROR), not for a
# packager, whose newer compiler may warn where ours did not.
set(QV_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

# Shared libraries have no undefined symbols, but in a clang sanitizer build:
# there the sanitizer runtime is linked into the programs alone.
if(QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QV_NO_UNDEFINED)
else()
  set(QV_NO_UNDEFINED -Wl,--no-undefined)
endif()

# qv_add_shared_library(<name> SOURCES ... EXPORTS <names...> | EXPORTS_FILE <file>
#                       [LINK ...] [INCLUDES ...] [OUTPUT_NAME <stem>] [DEFINES ...])
#
# Every shared library of the system is made here: hidden visibility, a linker
# version script that lists exactly its exported names, -Bsymbolic so that each
# library binds its own copy of the common runtime to itself, no GNU unique
# symbols (they would pin the library in memory and merge statics across
# copies), and no undefined symbols. The file is lib<stem>.so.
#
# Export names are C names or globs; a line "extern C++: <pattern>" exports
# demangled C++ names (for the platform library and the framework's classes).
function(qv_add_shared_library name)
  cmake_parse_arguments(A "" "OUTPUT_NAME;EXPORTS_FILE" "SOURCES;EXPORTS;LINK;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set(exports ${A_EXPORTS})
  if(A_EXPORTS_FILE)
    file(STRINGS ${A_EXPORTS_FILE} file_exports REGEX "^[^#].*")
    list(APPEND exports ${file_exports})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_EXPORTS_FILE})
  endif()
  set(c_names "")
  set(cxx_names "")
  foreach(e IN LISTS exports)
    string(STRIP "${e}" e)
    if(e STREQUAL "")
      continue()
    endif()
    if(e MATCHES "^extern C\\+\\+: *(.*)$")
      # globs only work unquoted; "?" stands for the blanks of "typeinfo for"
      string(REPLACE " " "?" pattern "${CMAKE_MATCH_1}")
      string(APPEND cxx_names "      ${pattern};\n")
    else()
      string(APPEND c_names "    ${e};\n")
    endif()
  endforeach()
  set(script "{\n  global:\n${c_names}")
  if(NOT cxx_names STREQUAL "")
    string(APPEND script "    extern \"C++\" {\n${cxx_names}    };\n")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(vs ${CMAKE_CURRENT_BINARY_DIR}/${name}.version)
  file(GENERATE OUTPUT ${vs} CONTENT "${script}")
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${vs})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${vs} -Wl,-Bsymbolic ${QV_NO_UNDEFINED})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  if(A_LINK)
    target_link_libraries(${name} PRIVATE ${A_LINK})
  endif()
endfunction()

# qv_add_static_library(<name> SOURCES ...): position-independent, hidden
# visibility, so that each shared library linking it keeps a private copy.
# qv_add_object_library(<name> SOURCES ...): the same, as objects that several
# shared libraries take as their own sources ($<TARGET_OBJECTS:name>), for
# one source built under several file names.
function(qv_add_static_library name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  qv_library_flags(${name})
endfunction()

function(qv_add_object_library name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  qv_library_flags(${name})
endfunction()

function(qv_library_flags name)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()

# Test programs and benchmarks link targets only: a helper target that is
# renamed or missing fails the configure, where a plain name would reach the
# linker as -l<name>. The system libraries they name (dl, util) are targets
# here.
foreach(lib dl util)
  add_library(QvSystem::${lib} INTERFACE IMPORTED)
  set_target_properties(QvSystem::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES ${lib})
endforeach()
function(qv_link_targets_only name)
  set(items ${ARGN})
  list(TRANSFORM items REPLACE "^(dl|util)$" "QvSystem::\\1")
  set_target_properties(${name} PROPERTIES LINK_LIBRARIES_ONLY_TARGETS ON)
  target_link_libraries(${name} PRIVATE ${items})
endfunction()

# qv_add_test(<name> SOURCES ... [LINK ...] [LABELS unit|e2e|slow [package] [sanitize] ...]
#             [UMOCKDEV] [TIMEOUT s] [PROCESSORS n] [ENVIRONMENT k=v ...])
# A GoogleTest program registered with CTest, with the shared test helpers
# (qvtest_support: <qvtest/TempDir.h>, <qvtest/ScopedZone.h>, <qvtest/LoadedLibrary.h>).
# UMOCKDEV runs it under umockdev-wrapper so that libudev sees the test bed.
# Every run gets a runtime directory of its own (QV_TEST_RUNTIME): the
# armband lock folder in it is the run's alone. PROCESSORS: the share of
# ctest's parallelism (-j) the program takes, 1 by default.
# The label "package" puts a unit test that needs no device, display,
# network or fixture among the Debian package's build-time tests
# (QV_PACKAGE_TESTS_ONLY, which makes no other test; a tests folder returns
# under it after its package tests). The label "sanitize" puts a device test
# into CI's sanitizer run beside the unit tests (.ci/run). SECOND_USER: the
# program's suites named *SecondUser need a second user (qvtest/OtherUser.h),
# which only root has: they are the ctest test <name>_second_user, skipped
# (ctest's skip code) where they all skip.
set(QV_TEST_RUNTIME sh ${CMAKE_SOURCE_DIR}/testing/support/own-runtime-dir.sh)
# The programs that drive an emulated bootloader: it must answer within the
# upgrade protocols' windows (5 x 20 ms for a token "OK", 100 ms for an
# S-record 'A'), so ctest, which runs four programs per core
# (scripts/run-tests.sh), gives each of them a core.
set(QV_BOOTLOADER_TEST_PROCESSORS 4)
function(qv_add_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "UMOCKDEV;SECOND_USER" "TIMEOUT;PROCESSORS" "SOURCES;LINK;LABELS;ENVIRONMENT;INCLUDES" ${ARGN})
  if(QV_PACKAGE_TESTS_ONLY AND NOT "package" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  qv_test_build(${name} "${A_LINK}" "${A_INCLUDES}")
  set(run ${QV_TEST_RUNTIME})
  if(A_UMOCKDEV)
    list(APPEND run umockdev-wrapper)
  endif()
  set(tests ${name})
  if(A_SECOND_USER)
    add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}> --gtest_filter=-*SecondUser.*)
    add_test(NAME ${name}_second_user COMMAND ${run} sh ${CMAKE_SOURCE_DIR}/testing/support/all-skipped-code.sh
      $<TARGET_FILE:${name}> --gtest_filter=*SecondUser.*)
    set_tests_properties(${name}_second_user PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND tests ${name}_second_user)
  else()
    add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}>)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_PROCESSORS)
    # beside the package build, which holds a share too, such programs run
    # one after another: they start first, the longest (by its limit) first
    set_tests_properties(${tests} PROPERTIES PROCESSORS ${A_PROCESSORS} COST ${A_TIMEOUT})
  endif()
  # the stand-ins listen on loopback: a proxy of the environment must not
  # take their traffic
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "no_proxy=127.0.0.1,localhost,::1;${A_ENVIRONMENT}")
endfunction()

# qv_add_test_objects(<name> SOURCES ... [LINK ...] [INCLUDES ...]): test
# code compiled once, as the test programs are, for several of them: a fake
# they link, or a test body each takes as $<TARGET_OBJECTS:name>.
function(qv_add_test_objects name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  qv_test_build(${name} "${A_LINK}" "${A_INCLUDES}")
endfunction()

# The test programs' flags, links and includes.
function(qv_test_build name link includes)
  qv_link_targets_only(${name} ${link} qvtest_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(includes)
    target_include_directories(${name} PRIVATE ${includes})
  endif()
  qv_test_compile(${name})
endfunction()

# qv_test_compile(<target>): the test programs' compile flags, for a test
# target that links GoogleTest itself. Test programs mostly wait on devices
# and peers: unoptimised, they build in half the time (the package's build
# keeps -O1, which its fortified headers want). -fPIC everywhere (as Qt's
# programs must be), so that one precompiled header of the GoogleTest and
# GoogleMock headers, which every test source includes, serves them all.
if(QV_PACKAGE_TESTS_ONLY)
  # and without the debug information of Debian's flags: nothing of it ships
  set(QV_TEST_OPT -O1 -g0)
else()
  set(QV_TEST_OPT -O0)
endif()
function(qv_test_compile name)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS} "$<$<NOT:$<CONFIG:Debug>>:${QV_TEST_OPT}>" -fPIC)
  if(NOT TARGET qvtest_pch)
    add_library(qvtest_pch OBJECT ${CMAKE_SOURCE_DIR}/testing/support/pch.cpp)
    target_compile_options(qvtest_pch PRIVATE ${QV_WARNINGS} "$<$<NOT:$<CONFIG:Debug>>:${QV_TEST_OPT}>" -fPIC)
    target_link_libraries(qvtest_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(qvtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${name} REUSE_FROM qvtest_pch)
  # gold links a test program in a third of the default linker's time
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${name} PRIVATE -fuse-ld=gold)
  endif()
  # C sources (checks of the C headers) take none
  get_target_property(sources ${name} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# qv_add_device_layout(<target> <dir>): <dir>/lib as the library directory of
# test programs run from <dir>: links to the real serial command, upgrade and
# USB port libraries with libpacket and libqvplatform, which they look for
# beside themselves ($ORIGIN), and empty files for the two dispatchers (the
# directory search tests their presence only).
function(qv_add_device_layout target dir)
  set(libs qvserialorvio24 qvserialorvio25 qvserialorvio26 qvupgradeorvio24 qvupgradeorvio25 qvupgradeorvio26
      qvusborvio5 packet qvplatform)
  set(cmds COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/lib)
  foreach(t IN LISTS libs)
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${t}> ${dir}/lib/lib${t}.so)
  endforeach()
  add_custom_target(${target} ALL ${cmds}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/lib/libqvcommorvio5.so ${dir}/lib/libqvfirmwareorvio5.so
    DEPENDS ${libs} VERBATIM)
endfunction()

# qv_add_stub_layout(<target> <dir>): <dir>/lib as the library directory of
# test programs run from <dir>: copies of the registry's test device
# libraries (sdk/registry/tests) under their real names, copied since a
# program may rename files there, and empty files for the two dispatchers.
function(qv_add_stub_layout target dir)
  set(libs qvstub_serial24 qvstub_serial25 qvstub_serial26 qvstub_upgrade24 qvstub_upgrade25 qvstub_upgrade26
      qvstub_usb)
  set(files)
  foreach(t IN LISTS libs)
    list(APPEND files $<TARGET_FILE:${t}>)
  endforeach()
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/lib
    COMMAND ${CMAKE_COMMAND} -E copy ${files} ${dir}/lib/
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/lib/libqvcommorvio5.so ${dir}/lib/libqvfirmwareorvio5.so
    DEPENDS ${libs} VERBATIM)
endfunction()

# qv_add_bench(<name> SOURCES ... [LINK ...]): a Google Benchmark program
# bench_<...> in stage/bin, run by scripts/run-main.sh. Beside the staged
# libraries (lib/), it finds them as the program does, with no search path
# that leaves its folder.
function(qv_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK;INCLUDES" ${ARGN})
  if(NOT name MATCHES "^bench_")
    message(FATAL_ERROR "${name}: a benchmark's name starts with bench_ (scripts/run-main.sh runs stage/bin/bench_*)")
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_STAGE_DIR}/bin)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  qv_link_targets_only(${name} ${A_LINK} benchmark::benchmark Threads::Threads)
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
endfunction()

# qv_stage_runpaths(): called once after the install rules. Every staged
# program and library (in stage/) searches for its libraries in its own
# folder or below it ($ORIGIN, $ORIGIN/lib) only: it does not depend on the
# build folder, and a copy of any folder of the stage searches only inside
# itself, never a folder beside the copy that others may write. (Test
# programs, which tests copy into layouts of their own, keep CMake's absolute
# build RUNPATHs.) Every one with an INSTALL_RPATH is linked once, with the
# staged entry, and the install writes the installed one in its place
# (file(RPATH_CHANGE)), so the installed files do not depend on the build
# folder either. The new entry must fit in the old one's space: a staged
# entry shorter than the installed one is padded with slashes, which the
# loader drops. (CMake's own install-time rewrite pads with colons instead,
# empty entries, which the loader reads as the current directory.)
function(qv_stage_runpaths)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(code "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE")
        get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
      else()
        get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
      endif()
      get_target_property(installed ${t} INSTALL_RPATH)
      string(FIND "${out}/" "${QV_STAGE_DIR}/" at)
      if(NOT at EQUAL 0)
        if(installed)
          message(FATAL_ERROR "${t}: installed, but not staged in ${QV_STAGE_DIR}")
        endif()
        continue()
      endif()
      set_target_properties(${t} PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
      if(NOT installed)
        continue()
      endif()
      file(RELATIVE_PATH rel ${out} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
      if(rel STREQUAL "")
        set(staged "$ORIGIN")
      else()
        set(staged "$ORIGIN/${rel}")
      endif()
      list(JOIN installed ":" installed)
      if(staged STREQUAL installed)
        # the same folder in both trees: nothing to write
        set_target_properties(${t} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
        continue()
      endif()
      string(LENGTH "${staged}" staged_length)
      string(LENGTH "${installed}" installed_length)
      if(staged_length LESS installed_length)
        math(EXPR pad "${installed_length} - ${staged_length}")
        string(REPEAT "/" ${pad} slashes)
        string(APPEND staged "${slashes}")
      endif()
      set_target_properties(${t} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${staged}")
      string(REPLACE "$" "\\$" staged "${staged}")
      string(REPLACE "$" "\\$" installed "${installed}")
      string(APPEND code "  if(name STREQUAL \"$<TARGET_FILE_NAME:${t}>\")\n"
        "    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${f}\"\n"
        "      OLD_RPATH \"${staged}\" NEW_RPATH \"${installed}\")\n"
        "  endif()\n")
    endforeach()
  endwhile()
  # every component's run: each changes the files it installed
  install(CODE "foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)\n  get_filename_component(name \"\${f}\" NAME)\n${code}endforeach()"
    ALL_COMPONENTS)
endfunction()
