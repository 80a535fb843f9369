# Time and peak memory of one call of each service client against replies of
# a hostile shape (many attributes in one start tag, millions of empty
# elements), each call in a child process, the stand-in serving the reply in
# the parent.
qv_add_bench(bench_reply_shapes SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_shapes_bench.cpp
  LINK qvsdk_server qvtest_processing movelynwsdl qvpartnerstandin qvtest_support)
target_include_directories(bench_reply_shapes PRIVATE ${CMAKE_SOURCE_DIR}/sdk/server/tests)
