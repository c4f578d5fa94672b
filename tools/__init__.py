"""Scripts of the build, the publishing and the benchmarks. Those that use
each other import as a package (`from tools import release_signing`); run
them from the checkout's root as `python3 -m tools.NAME`."""
