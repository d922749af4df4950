"""Runs one test module for CTest: `runner.py tests.MODULE`. Exit 77 (CTest's skip) when every
test skipped; a module that sets CTEST_LABELS with "netns" fails on any skip under CI=true, so
that a machine without network namespaces or TUN devices cannot pass for green."""
import importlib
import os
import sys
import unittest

SKIPPED = 77
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    module = importlib.import_module(sys.argv[1])
    labels = getattr(module, "CTEST_LABELS", ())
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    if not result.wasSuccessful():
        return 1
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (test.id(), reason))
    if result.skipped and "netns" in labels and os.environ.get("CI") == "true":
        print("CI=true: %d test(s) of label netns skipped; a missing capability fails the run"
              % len(result.skipped))
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
