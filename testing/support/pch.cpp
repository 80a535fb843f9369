// The host of the test programs' precompiled header (qv_test_build).
