# bench_packet_receive: the receive path of libpacket against a raw pty copy.
qv_add_bench(bench_packet_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp
  LINK packet qvdll qvplatform qvemu qvemu_usb qv_settings util)
