# A batch of 200 get lines through SendCommands against the emulated armband
# paced at 921600 baud, beside the link's minimum for it.
qv_add_bench(bench_cui SOURCES ${CMAKE_CURRENT_LIST_DIR}/cui_bench.cpp
  LINK qvserialorvio24 qvdll packet qvemu qvemu_usb qvemu_model qvplatform
  INCLUDES ${CMAKE_SOURCE_DIR}/libcui/include)
