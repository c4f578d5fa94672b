"""A short folder for the run files of a test server: its Unix sockets, pid
files, logs and temporary files.

A Unix socket's path holds at most 107 bytes, and the checkout (and with it
the build tree) may live at a path longer than that; TMPDIR may point there
too. So run folders are made directly under /tmp, whatever the environment
says, and the caller removes them when the server stops."""
import os
import tempfile

RUN_ROOT = "/tmp"


def short_run_dir(name):
    """A new, empty folder /tmp/corvalen-<name>-XXXXXXXX, readable by the
    server's workers even when they run as another user."""
    folder = tempfile.mkdtemp(prefix="corvalen-%s-" % name, dir=RUN_ROOT)
    os.chmod(folder, 0o755)
    return folder
