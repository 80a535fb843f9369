# The program's targets see the object interface of the framework and none
# of its internals: with the include folders of each target named, no
# internal header of the framework's floors or the common runtime is found
# (an include of it does not compile), and in a target that sees the
# interface folder every interface header compiles.
#   cmake -D CXX=<compiler> -D SOURCE=<tree> -D WORK=<dir>
#         -D TARGETS=<name>,... -D INCLUDES_<name>=<dir>|... -P check_program_face.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB interface RELATIVE ${SOURCE}/sdk/interface ${SOURCE}/sdk/interface/*.h)
file(GLOB internal ${SOURCE}/sdk/*/*.h ${SOURCE}/libdll/*.h)
list(FILTER internal EXCLUDE REGEX "/sdk/interface/")
if(NOT interface OR NOT internal)
  message(FATAL_ERROR "no headers under ${SOURCE}/sdk")
endif()
file(MAKE_DIRECTORY ${WORK})
set(failures "")

# One file per target: every interface header included (where the target
# sees them), and an error for each internal header the target's include
# folders find.
string(REPLACE "," ";" targets "${TARGETS}")
foreach(target IN LISTS targets)
  string(REPLACE "|" ";" dirs "${INCLUDES_${target}}")
  set(body "")
  if("${SOURCE}/sdk/interface" IN_LIST dirs)
    foreach(h IN LISTS interface)
      string(APPEND body "#include <${h}>\n")
    endforeach()
  endif()
  foreach(path IN LISTS internal)
    get_filename_component(h ${path} NAME)
    string(APPEND body "#if __has_include(<${h}>)\n#error \"internal header seen: ${path}\"\n#endif\n")
  endforeach()
  set(src ${WORK}/${target}.cpp)
  file(WRITE ${src} "${body}")
  set(flags "")
  foreach(dir IN LISTS dirs)
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${target}:\n${out}")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the program's targets (${TARGETS}) see the object interface alone")
