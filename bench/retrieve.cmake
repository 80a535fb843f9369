# A keyed retrieve of a full data file through SendCommands against the
# emulated armband, paced and unpaced, beside the line's minimum.
qv_add_bench(bench_retrieve SOURCES ${CMAKE_CURRENT_LIST_DIR}/retrieve_bench.cpp
  LINK qvserialorvio24 qvdll packet qvemu qvemu_usb qvemu_model qvplatform
  INCLUDES ${CMAKE_SOURCE_DIR}/libcui/include ${CMAKE_SOURCE_DIR}/libdll)
