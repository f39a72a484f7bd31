"""The C++ core tests (rings and windows, evaluation to the bit, scan
ranking, the worker pool's determinism and fork safety)."""


def test_core_cpp(run_cpp_test):
    run_cpp_test("core_tests")
