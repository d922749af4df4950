#!/usr/bin/env python3
"""Include check run by `./dev test`.

1. Layers: a folder of src/ includes only headers of its own folder and of the folders below it
   in LAYERS. A folder not in LAYERS is an error: place it there when you create it.
2. Operating system: outside src/platform/, product code includes no Linux, POSIX or asio header.
   Its angle-bracket includes are the C and C++ standard headers and the libraries of
   ALLOWED_LIBRARIES. Tests (*_test.cpp), fuzz targets (*_fuzz.cpp), bench/ and tests/ may
   include system headers to look at what the code did to the real system.
3. Quoted includes are rooted at src/ ("folder/file.h"); outside src/ a file may also include
   one beside it by its name, and a header the build generates (in no folder of the tree) goes
   by its name.

Prints one line per fault and exits 1 when there is any.
"""
import os
import re
import sys

# Bottom first. A library links only the libraries below it, so this is also the link order.
LAYERS = [
    "platform",
    "base",
    "servicehost",
    "net",
    "hostevents",
    "channel",
    "twyne",
    "lithweave",
    "tunnel",
    "tunnelmgr",
    "gateway",
    "routing",
    "dialer",
    "location",
    "client",
    "sentrel",
    "info",
    "notarix",
]

# Folders outside src/ that may include any folder of src/.
TOP_LEVEL_DIRS = ["bench", "tests"]

CXX_HEADERS = set("""
algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator limits list
locale map memory memory_resource mutex new numeric optional ostream queue random ratio regex
scoped_allocator set shared_mutex sstream stack stdexcept streambuf string string_view system_error
thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant
vector
""".split())

C_HEADERS = set("""
assert.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h setjmp.h
signal.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h
wctype.h
""".split())

# Libraries of Debian packages that product code may use directly; their own OS parts stay theirs.
ALLOWED_LIBRARIES = ["gtest/", "gmock/", "benchmark/", "boost/", "openssl/", "lzo/", "bzlib.h"]
FORBIDDEN_LIBRARIES = ["boost/asio", "boost/process", "boost/interprocess", "asio"]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")


_names = None


def source_names(top):
    """The file names under src/, to tell a header of the tree from one the build generates."""
    global _names
    if _names is None:
        _names = set()
        for _, _, files in os.walk(os.path.join(top, "src")):
            _names.update(files)
    return _names


def system_header_allowed(header):
    if any(header == f or header.startswith(f + "/") or header.startswith(f + ".") for f in FORBIDDEN_LIBRARIES):
        return False
    if header in CXX_HEADERS or header in C_HEADERS:
        return True
    return any(header.startswith(lib) for lib in ALLOWED_LIBRARIES)


def is_test_code(rel):
    base = os.path.basename(rel)
    stem = os.path.splitext(base)[0]
    return stem.endswith("_test") or stem.endswith("_fuzz") or stem.endswith("_test_util")


def check_file(top, rel, faults):
    parts = rel.split("/")
    in_src = parts[0] == "src"
    folder = parts[1] if in_src and len(parts) > 2 else None
    rank = None
    if folder is not None:
        if folder not in LAYERS:
            faults.append(f"{rel}: folder src/{folder} has no place in the layer list of tools/check_includes.py")
            return
        rank = LAYERS.index(folder)
    with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, header = m.groups()
            where = f"{rel}:{number}"
            if kind == '"':
                target = header.split("/")[0] if "/" in header else None
                if target is None:
                    # Outside src/ a file may include one beside it by its name; a header the build
                    # makes is not in the tree at all.
                    beside = os.path.join(top, os.path.dirname(rel), header)
                    in_tree = header in source_names(top)
                    if (in_src and in_tree) or (not in_src and in_tree and not os.path.isfile(beside)):
                        faults.append(f"{where}: \"{header}\" is not rooted at src/ (write \"folder/{header}\")")
                elif target in LAYERS:
                    if rank is not None and LAYERS.index(target) > rank:
                        faults.append(f"{where}: {folder} includes {header} from {target}, a layer above it")
                elif os.path.isdir(os.path.join(top, "src", target)):
                    faults.append(f"{where}: src/{target} has no place in the layer list of tools/check_includes.py")
                continue
            if folder == "platform" or is_test_code(rel) or not in_src:
                continue
            if not system_header_allowed(header):
                faults.append(f"{where}: <{header}> outside src/platform/ (reach the system through platform/)")


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = []
    for root_dir in ["src"] + TOP_LEVEL_DIRS:
        for dirpath, _, files in os.walk(os.path.join(top, root_dir)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    check_file(top, os.path.relpath(os.path.join(dirpath, name), top), faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
