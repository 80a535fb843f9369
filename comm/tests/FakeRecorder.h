// Test-only: the fake serial libraries record each call here; the tests read
// the record. The recorder stays loaded while the fakes come and go.
#ifndef QVCOMM_TESTS_FAKERECORDER_H
#define QVCOMM_TESTS_FAKERECORDER_H

extern "C" {
__attribute__((visibility("default"))) void qvfake_record(const char* line);
// Every recorded line, each ending in "\n", since the last reset.
__attribute__((visibility("default"))) const char* qvfake_calls();
__attribute__((visibility("default"))) void qvfake_reset();
}

#endif
