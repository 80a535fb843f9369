# The peak memory of one data read through the plain interface against the
# emulated armband, in units of the dump it returns.
qv_add_bench(bench_data_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_read_bench.cpp
  LINK QuoveraSDKembedded qvemu qvemu_usb qvemu_model qvplatform qvtest_support)
