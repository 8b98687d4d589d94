#!/usr/bin/env python3
"""The stack protector of the tool's build: a program built the same way
(stack_guard_test.cpp) overruns an array on its stack and must end at once,
abnormally, before its function returns; and on Windows each start has a
guard of its own. With --tool, the Windows tool's imports are checked too:
the guard must not bring a DLL of its own.

    stack_guard.py --platform linux|windows [--objdump OBJDUMP --tool EXE] -- PROGRAM [ARG...]
"""

import argparse
import re
import signal
import subprocess
import sys
import unittest

PROGRAM = []
PLATFORM = None
OBJDUMP = None
TOOL = None
# STATUS_STACK_BUFFER_OVERRUN; wine passes on its lowest byte as the exit
# status of the Linux process.
OVERRUN = 0xC0000409


def run(*args):
    return subprocess.run(PROGRAM + list(args), capture_output=True, timeout=120)


class StackProtector(unittest.TestCase):
    def test_a_write_within_the_array_returns(self):
        done = run("copy", "16")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [str(16 * ord("A")).encode(), b"returned"])

    def test_an_overrun_ends_the_process_before_it_returns(self):
        done = run("copy", "64")
        self.assertNotIn(b"returned", done.stdout)
        if PLATFORM == "windows":
            self.assertIn(done.returncode, (OVERRUN, OVERRUN & 0xFF), done.stderr)
            # Ended, not crashed: no exception reached a handler or wine's debugger.
            self.assertNotIn(b"nhandled", done.stderr)
        else:
            self.assertEqual(done.returncode, -signal.SIGABRT, done.stderr)
            self.assertIn(b"stack smashing detected", done.stderr)

    def test_each_start_has_a_guard_of_its_own(self):
        if PLATFORM != "windows":
            self.skipTest("glibc seeds its own guard")
        guards = []
        for _ in range(6):
            done = run("guard")
            self.assertEqual(done.returncode, 0, done.stderr)
            guards.append(int(done.stdout, 16))
        self.assertEqual(len(set(guards)), len(guards), ["%08x" % guard for guard in guards])
        for guard in guards:
            self.assertNotEqual(guard, 0xA5E1F000, "the guard was never seeded")
            self.assertEqual(guard & 0xFF, 0, "%08x: its lowest byte stops string overruns" % guard)


class Imports(unittest.TestCase):
    def test_the_tool_loads_no_dll_beyond_the_system_runtime_and_ntdll(self):
        if not TOOL:
            self.skipTest("no --tool given")
        listing = subprocess.run([OBJDUMP, "-p", TOOL], capture_output=True, text=True, check=True).stdout
        dlls = sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", listing))
        # The CryptoAPI (ADVAPI32) that GCC's libssp seeds its guard with
        # costs a provider's start-up in every run.
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll", "ntdll.dll"])


def main():
    global PROGRAM, PLATFORM, OBJDUMP, TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=("linux", "windows"), required=True)
    parser.add_argument("--objdump")
    parser.add_argument("--tool")
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    PROGRAM, PLATFORM, OBJDUMP, TOOL = args.program, args.platform, args.objdump, args.tool
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    main()
