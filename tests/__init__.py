"""The tests, one folder per area of the sources. Python tests import the
harness and the tools as packages (`tests.harness...`, `tools...`): CTest runs
them with the checkout's root on PYTHONPATH (corvalen_add_python_test)."""
