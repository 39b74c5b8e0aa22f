"""The resident memory of a server: its process and its children, in KiB."""
import os


def ppid_of(p):
    try:
        return int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return -1


def rss_kib(pid):
    total = 0
    pids = [pid] + [int(p) for p in os.listdir("/proc") if p.isdigit() and ppid_of(p) == pid]
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total
