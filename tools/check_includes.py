#!/usr/bin/env python3
"""Include check run by `./dev test`.

1. Layers: a folder of src/ includes only headers of its own folder and of the folders below it
   in LAYERS. A folder not in LAYERS is an error: place it there when you create it.
2. Platform surface: outside src/platform/, product code includes only the headers at the top of
   src/platform/; a family's own headers (src/platform/<family>/) are its internals, which only
   tests, fuzz targets, test utilities, bench/ and tests/ may reach. Inside the layer, a family's
   code reaches another family through that family's public header at the top, except for the
   few layer-wide internals of SHARED_INTERNALS; tests and OPEN_FAMILIES may reach any.
3. Operating system: outside src/platform/, product code includes no Linux, POSIX or asio header.
   Its angle-bracket includes are the C and C++ standard headers and the libraries of
   ALLOWED_LIBRARIES. Tests (*_test.cpp), fuzz targets (*_fuzz.cpp), bench/ and tests/ may
   include system headers to look at what the code did to the real system.
4. Quoted includes are rooted at src/ ("folder/file.h"); outside src/ a file may also include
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
    "adapter",
    "lithweave",
    "channel",
    "twyne",
    "tunnel",
    "gateway",
    "tunnelmgr",
    "ctrlchannel",
    "hostevents",
    "routing",
    "location",
    "dialer",
    "client",
    "sentrel",
    "info",
    "notarix",
]

# Families of the layer that are no part of the programs' interfaces and may reach any family's
# internals: the tests' helpers and peer programs, and the signing tool (it pins a certificate as
# the layer's own certificate context shows it).
OPEN_FAMILIES = ("testing", "tools")

# Internal headers of one platform family that other families' code may include: the layer's one
# errno-to-Windows-error map (every family that makes Linux calls on files reports through it),
# the process's stop signals (the service dispatcher's stop control and the console's Ctrl-C
# handlers share one signal thread), the Windows command-line rules (the command line a
# program reads and the one a service's unit file gets are made by the same code) and a
# certificate's private key, which the TLS provider presents as the certificate store keeps it;
# the host's resolver configuration, whose search list the DNS functions and the HTTP client's
# proxy detection both read; and the threads' queues of asynchronous procedure calls (a
# service's status-change notification is a call queued to the thread that registered for it);
# and the layer's one rtnetlink exchange, through which remote access configures its TUN device;
# and the driver device's test whether this process can make TUN devices, on which the device
# manager's VPN adapter exists as well.
SHARED_INTERNALS = {
    "platform/files/vpn_device.h",
    "platform/net/netlink_linux.h",
    "platform/net/resolver_config.h",
    "platform/kernel/syserror.h",
    "platform/kernel/signal_router.h",
    "platform/files/command_line.h",
    "platform/crypto/cert_private_key.h",
    "platform/kernel/apc_queue.h",
}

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


def source_names(top):
    """The file names under src/, to tell a header of the tree from one the build generates."""
    names = set()
    for _, _, files in os.walk(os.path.join(top, "src")):
        names.update(files)
    return names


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


def platform_family(path):
    """The family of a path under platform/ ("net" for platform/net/reactor.h); None at the top."""
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "platform" else None


def check_platform_include(rel, folder, header, where, faults):
    """A family's internal header: reached from outside the layer by test code only, and from
    another family only by OPEN_FAMILIES or when it is one of the SHARED_INTERNALS."""
    family = platform_family(header)
    if family is None or folder is None or is_test_code(rel):
        return
    if folder != "platform":
        faults.append(f"{where}: {folder} includes {header}, an internal header of the platform's "
                      f"{family} family (include the public header at the top of src/platform/)")
        return
    own = platform_family(rel[len("src/"):])
    if own in (family,) + OPEN_FAMILIES or header in SHARED_INTERNALS:
        return
    where_from = f"the {own} family" if own else "the layer's public headers"
    faults.append(f"{where}: {where_from} includes {header}, an internal header of the {family} "
                  f"family (reach it through its public header)")


def check_file(top, rel, names, faults):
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
                    in_tree = header in names
                    if (in_src and in_tree) or (not in_src and in_tree and not os.path.isfile(beside)):
                        faults.append(f"{where}: \"{header}\" is not rooted at src/ (write \"folder/{header}\")")
                elif target in LAYERS:
                    if rank is not None and LAYERS.index(target) > rank:
                        faults.append(f"{where}: {folder} includes {header} from {target}, a layer above it")
                    elif target == "platform":
                        check_platform_include(rel, folder, header, where, faults)
                elif os.path.isdir(os.path.join(top, "src", target)):
                    faults.append(f"{where}: src/{target} has no place in the layer list of tools/check_includes.py")
                continue
            if folder == "platform" or is_test_code(rel) or not in_src:
                continue
            if not system_header_allowed(header):
                faults.append(f"{where}: <{header}> outside src/platform/ (reach the system through platform/)")


def check_tree(top):
    """The faults of the tree rooted at top, one line each."""
    faults = []
    names = source_names(top)
    for root_dir in ["src"] + TOP_LEVEL_DIRS:
        for dirpath, dirnames, files in os.walk(os.path.join(top, root_dir)):
            dirnames.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    check_file(top, os.path.relpath(os.path.join(dirpath, name), top), names, faults)
    return faults


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check_tree(top)
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
