"""Figures the kernel keeps for a process in /proc/PID/status (threads,
resident memory and its peak), for the tests and the benchmark."""


def field(pid, name):
    """The number after "`name`:" (kB for memory), or -1 where the line is missing."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def thread_count(pid):
    """Threads of a process (under Wine, the program's threads and Wine's own)."""
    return field(pid, "Threads")


def rss_kb(pid):
    return field(pid, "VmRSS")


def peak_rss_kb(pid):
    """The peak resident memory since start or since the peak was last reset (clear_refs)."""
    return field(pid, "VmHWM")
