#!/usr/bin/env python3
"""The DLLs python27.exe names in its import table: Windows loads them all
before the first line runs, and under Wine each costs resident memory for the
life of the process (crypt32.dll alone brings user32, gdi32, the font stack
and bcrypt with it: about 8 MB). The proxy at rest needs only these; what the
HTTPS path (crypt32, bcrypt) or an https fetch server (winhttp) needs is
loaded when first used.

Usage: proxy_imports_test.py --proxy python27.exe --objdump x86_64-w64-mingw32-objdump
"""
import re
import subprocess
import unittest

from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
AT_REST = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll"}


def imported_dlls(exe):
    out = subprocess.run([ARGS.objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", out)}


class ProxyImports(unittest.TestCase):
    def test_the_proxy_imports_only_what_it_needs_at_rest(self):
        imported = imported_dlls(ARGS.proxy)
        self.assertIn("ws2_32.dll", imported, "the import table was read")
        self.assertEqual(imported - AT_REST, set(), "loaded at start although only some requests need them")


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "objdump": REQUIRED})
