"""How an end-to-end test module starts: its options, then its unittest cases."""
import argparse
import sys
import unittest

REQUIRED = object()


def run_module(options, adjust=None):
    """`options`: option name ("proxy", "trust-ca", ...) to its default, or
    REQUIRED. The parsed options become the running module's ARGS (after
    `adjust(args)`, if given) before its cases run; what is left goes to
    unittest (e.g. a test's name)."""
    parser = argparse.ArgumentParser()
    for name, default in options.items():
        if default is REQUIRED:
            parser.add_argument("--" + name, required=True)
        else:
            parser.add_argument("--" + name, default=default)
    args, rest = parser.parse_known_args()
    if adjust:
        adjust(args)
    module = sys.modules["__main__"]
    module.ARGS = args
    unittest.main(module=module, argv=[sys.argv[0]] + rest, verbosity=2)
