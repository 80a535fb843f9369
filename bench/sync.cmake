# bench_sync: a whole synchronisation through the flat interface against the
# paced emulated armband, beside its protocol minimum, and its peak memory.
qv_add_bench(bench_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp
  LINK QuoveraSDKembedded packet qvemu qvemu_usb qvemu_model qvtest_processing qvplatform qv_settings
  qvtest_support)
# (the framework finds the device libraries in lib/ beside the program)
