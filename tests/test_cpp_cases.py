"""The C++ test programs, one test item per case: the core (rings and
windows, evaluation to the bit, scan ranking, the worker pool's determinism
and fork safety), the response writers and member lookups of the protocol,
the spec checks (kind table, rounding, non-finite values, failed reads) and
the tokenizer's wide scans against byte loops."""


def test_cpp_case(cpp_case):
    proc = cpp_case.run()
    assert proc.returncode == 0, proc.stdout + proc.stderr
