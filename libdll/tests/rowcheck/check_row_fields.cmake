# A model row that leaves out a field without a valid default fails to
# compile, and the compiler names the field; the whole row, and a row without
# its receiver (0: none), compile. A table whose rows do not stand at their
# ids (two swapped) fails to compile.
#   cmake -D CXX=<compiler> -D INCLUDE=<libdll> -D WORK=<dir> -P check_row_fields.cmake
# A field added to the rows needs its line here, or the whole row fails.
cmake_minimum_required(VERSION 3.25)

set(fields
  "id = qvdll::kModelGR24"
  "name = \"X\""
  "className = \"QVX\""
  "arrivalLogText = \"%s --- Case X\""
  "family = 32"
  "deviceType = qvdll::kDeviceTypeArmband"
  "productId = 18"
  "usbType = 32"
  "receiverProductId = 6"
  "receiverUsbType = 4"
  "usbDriver = qvdll::UsbDriver::Maker"
  "boardSeries = 19"
  "serialLibrary = kLibSerialOrvio26"
  "secondBuildSerialLibrary = kLibSerialOrvio26"
  "upgradeLibrary = kLibUpgradeOrvio26"
  "protocol = qvdll::UpgradeProtocol::Token"
  "reboot = qvdll::RebootPath::UpgradeLibrary"
  "bindsAsFamily = 32")
set(defaulted receiverProductId receiverUsbType)

file(MAKE_DIRECTORY ${WORK})
set(failures "")

# compiles the row without the field named left_out ("" for none); sets
# ok and out in the caller
function(compile_row left_out)
  set(body "")
  foreach(f IN LISTS fields)
    string(REGEX MATCH "^[A-Za-z]+" name "${f}")
    if(NOT name STREQUAL left_out)
      string(APPEND body "    .${f},\n")
    endif()
  endforeach()
  set(src ${WORK}/row_${left_out}.cpp)
  file(WRITE ${src} "#include <ArmbandModels.h>\nconstexpr qvdll::ArmbandRow kRow = {\n${body}};\n"
    "static_assert(qvdll::detail::fromRow(kRow).family == 32);\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE o)
  if(rc EQUAL 0)
    set(ok TRUE PARENT_SCOPE)
  else()
    set(ok FALSE PARENT_SCOPE)
  endif()
  set(out "${o}" PARENT_SCOPE)
endfunction()

compile_row("")
if(NOT ok)
  list(APPEND failures "the whole row does not compile:\n${out}")
endif()
foreach(f IN LISTS fields)
  string(REGEX MATCH "^[A-Za-z]+" name "${f}")
  compile_row(${name})
  if(name IN_LIST defaulted)
    if(NOT ok)
      list(APPEND failures "a row without ${name} (0: none) does not compile:\n${out}")
    endif()
  elseif(ok)
    list(APPEND failures "a row without ${name} compiles")
  elseif(NOT out MATCHES "error" OR NOT out MATCHES "[^A-Za-z]${name}[^A-Za-z]")
    list(APPEND failures "a row without ${name} fails, but the compiler does not name the field:\n${out}")
  endif()
endforeach()

# the table with the ids of its first two rows swapped
file(READ ${INCLUDE}/ArmbandModels.h table)
set(swapped "${table}")
string(REPLACE ".id = kModelGR24," ".id = kModelSwap," swapped "${swapped}")
string(REPLACE ".id = kModelWisplet," ".id = kModelGR24," swapped "${swapped}")
string(REPLACE ".id = kModelSwap," ".id = kModelWisplet," swapped "${swapped}")
if(swapped STREQUAL table)
  list(APPEND failures "no row of kModelGR24 and kModelWisplet to swap")
else()
  file(WRITE ${WORK}/ArmbandModels.h "${swapped}")
  file(WRITE ${WORK}/swapped.cpp "#include \"ArmbandModels.h\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} ${WORK}/swapped.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    list(APPEND failures "a table with two rows' ids swapped compiles")
  elseif(NOT out MATCHES "stands at the place of its id")
    list(APPEND failures "a table with two rows' ids swapped fails, but not at its ids:\n${out}")
  endif()
endif()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every required field left out fails the row, and a row out of its place the table")
