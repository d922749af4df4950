#!/usr/bin/python3
"""Starts the testbed gateway: its listeners, the test PKI and the control socket in --dir.

Prints one JSON line when ready ({"ready": true, "listeners": {...}, "control": ...}) or
({"ready": false, "error": ...}) and exits with status 2; runs until SIGTERM, SIGINT or the
control command "stop".
"""
import argparse
import asyncio
import ctypes
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tbed.app import Testbed  # noqa: E402

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """A test that dies without stopping the testbed takes it along."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


async def run(args, config):
    tb = Testbed(args.dir, config)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, tb.stopped.set)
    try:
        info = await tb.start()
    except Exception as e:   # the caller reads the reason on the ready line
        print(json.dumps({"ready": False, "error": "%s: %s" % (type(e).__name__, e)}), flush=True)
        await tb.stop()
        return 2
    print(json.dumps(info), flush=True)
    await tb.stopped.wait()
    await tb.stop()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder for the PKI, the control socket and logs")
    parser.add_argument("--config", help="JSON configuration file")
    parser.add_argument("--config-json", help="JSON configuration text")
    parser.add_argument("--keep-with-parent", action="store_true",
                        help="keep running when the starting process ends")
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    if args.config_json:
        config = json.loads(args.config_json)
    if not args.keep_with_parent:
        die_with_parent()
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    return asyncio.run(run(args, config))


if __name__ == "__main__":
    sys.exit(main())
