# bench_startup: process start to the first window of movelyn, beside a
# minimal Qt Widgets window without and with a menu bar and text (goal:
# within 1.10 x the latter), all on an X server of the bench's own.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pkg_check_modules(BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(bench_startup_reference ${CMAKE_CURRENT_LIST_DIR}/startup_reference_window.cpp)
set_target_properties(bench_startup_reference PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_compile_options(bench_startup_reference PRIVATE ${QV_WARNINGS})
target_link_libraries(bench_startup_reference PRIVATE Qt6::Widgets)
qv_add_bench(bench_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp LINK PkgConfig::BENCH_XCB qvtest_support)
target_compile_definitions(bench_startup PRIVATE
  BENCH_REFERENCE_WINDOW="$<TARGET_FILE:bench_startup_reference>"
  BENCH_MOVELYN="$<TARGET_FILE:movelyn>"
  BENCH_STAGE_BIN="${QV_STAGE_DIR}/bin")
add_dependencies(bench_startup bench_startup_reference movelyn)
