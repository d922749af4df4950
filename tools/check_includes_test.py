#!/usr/bin/env python3
"""Tests of the include check: each case is a small tree with one file under test."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

# Headers every case's tree has: public ones at the top of the platform layer, a family's
# internals, a shared internal, a test helper and one header of each of two product folders.
TREE = [
    "src/platform/windows.h",
    "src/platform/winsock.h",
    "src/platform/net/reactor.h",
    "src/platform/net/winsock_socket.cpp",
    "src/platform/kernel/syserror.h",
    "src/platform/crypto/crypt_internal.h",
    "src/platform/testing/test_root.h",
    "src/base/cstring.h",
    "src/net/socket.h",
    "src/channel/channel.h",
]

# (file under test, its include line, the fault's words or None when it must pass)
CASES = [
    # Platform surface: product code outside the layer includes its public headers only.
    ("src/base/log.cpp", '#include "platform/windows.h"', None),
    ("src/net/socket.cpp", '#include "platform/net/reactor.h"', "internal header of the platform's net family"),
    ("src/net/socket.h", '#include "platform/kernel/syserror.h"', "internal header of the platform's kernel family"),
    # ... while its tests, fuzz targets, test utilities, bench/ and tests/ may look inside.
    ("src/net/socket_test.cpp", '#include "platform/net/reactor.h"', None),
    ("src/net/address_fuzz.cpp", '#include "platform/net/reactor.h"', None),
    ("src/net/socket_test_util.h", '#include "platform/testing/test_root.h"', None),
    ("bench/rpc_bench.cpp", '#include "platform/net/reactor.h"', None),
    ("tests/integration/tool_test.cpp", '#include "platform/testing/test_root.h"', None),
    # Inside the layer: a family's own internals, the shared ones, another's only from open families.
    ("src/platform/net/reactor.cpp", '#include "platform/net/reactor.h"', None),
    ("src/platform/files/files.cpp", '#include "platform/kernel/syserror.h"', None),
    ("src/platform/files/files.cpp", '#include "platform/net/reactor.h"', "the files family includes platform/net/reactor.h"),
    ("src/platform/winsock.h", '#include "platform/net/reactor.h"', "the layer's public headers include"),
    ("src/platform/net/winsock_test.cpp", '#include "platform/crypto/crypt_internal.h"', None),
    ("src/platform/testing/test_pki.h", '#include "platform/crypto/crypt_internal.h"', None),
    ("src/platform/tools/vemto_signtool.cpp", '#include "platform/crypto/crypt_internal.h"', None),
    # Layers: a folder includes its own and lower folders only, tests included.
    ("src/channel/chain.cpp", '#include "net/socket.h"', None),
    ("src/net/socket.cpp", '#include "channel/channel.h"', "net includes channel/channel.h from channel, a layer above it"),
    ("src/net/socket_test.cpp", '#include "channel/channel.h"', "a layer above it"),
    ("src/platform/net/winsock.cpp", '#include "base/cstring.h"', "platform includes base/cstring.h from base, a layer above it"),
    ("src/nowhere/thing.cpp", '#include "base/cstring.h"', "src/nowhere has no place in the layer list"),
    # Operating system headers stay in the layer.
    ("src/net/socket.cpp", "#include <sys/socket.h>", "<sys/socket.h> outside src/platform/"),
    ("src/platform/net/winsock.cpp", "#include <sys/socket.h>", None),
    ("src/net/socket_test.cpp", "#include <sys/socket.h>", None),
    # Quoted includes are rooted at src/.
    ("src/net/socket.cpp", '#include "socket.h"', "is not rooted at src/"),
]


class IncludeCheck(unittest.TestCase):
    def faults_of(self, rel, line):
        with tempfile.TemporaryDirectory() as top:
            for path in TREE + [rel]:
                os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(top, path), "w") as f:
                    f.write(line + "\n" if path == rel else "#pragma once\n")
            return check_includes.check_tree(top)

    def test_cases(self):
        for rel, line, fault in CASES:
            with self.subTest(file=rel, include=line):
                faults = self.faults_of(rel, line)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith(rel + ":"), faults[0])
                    self.assertIn(fault, faults[0])

    def test_the_tree_passes(self):
        top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(check_includes.check_tree(top), [])


if __name__ == "__main__":
    unittest.main()
