// The scanner once more, built with its portable search alone (what other
// architectures run) and under other names, so that the tests and the
// benchmark check and time it beside the run-time dispatched one.
#define NALU_PORTABLE_ONLY 1
#define get_annexb_nalu portable_get_annexb_nalu
#define find_start_code2 portable_find_start_code2
#define find_start_code3 portable_find_start_code3
#include "nalu.cpp"
