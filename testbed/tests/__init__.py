"""Self-tests of the testbed gateway; run from the testbed folder: python3 -m unittest tests.test_wire"""
