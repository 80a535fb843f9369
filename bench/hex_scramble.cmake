# The scrambler and the hex codec on a 6 MiB buffer, beside memcpy.
qv_add_bench(bench_hex_scramble SOURCES ${CMAKE_CURRENT_LIST_DIR}/hex_scramble_bench.cpp LINK qvdll)
