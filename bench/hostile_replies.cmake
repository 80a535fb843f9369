# Peak memory of one processing call against hostile gzip replies, each call
# in a child process, the stand-in serving them in the parent.
qv_add_bench(bench_hostile_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_replies_bench.cpp
  LINK qvsdk_server qvtest_processing qvtest_support)
target_include_directories(bench_hostile_replies PRIVATE ${CMAKE_SOURCE_DIR}/sdk/server/tests)
