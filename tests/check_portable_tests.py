#!/usr/bin/env python3
"""Fails when a test of portable code includes a system header or calls POSIX.

The tests of the portable code include the standard library, GoogleTest, Qt
and our own headers only; the operating-system calls they need sit in test
helpers of a backend, in a folder named for it (tests/support/posix/,
tests/support/win32/, tests/platform/posix/, tests/e2e/posix/, tests/win32/),
which may include what that system offers. A system header is any <name.h> that is not GoogleTest's: the C++
library and Qt name theirs without ".h", and the C library's are used in
their <cname> spelling. A header reached through another one can hide a
system call, so the calls and types only POSIX has are looked for as well.
"""
import pathlib
import re
import sys

BACKENDS = {"posix", "win32"}
ALLOWED_PREFIXES = ("gtest/", "gmock/")
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
POSIX_CALLS = (
    "fork waitpid kill killpg setsid _exit execv execve execl execvp pipe dup dup2 fcntl ioctl poll "
    "socket socketpair bind listen accept connect recv shutdown setsockopt getsockopt close "
    "inet_pton inet_ntop htons htonl ntohs ntohl getnameinfo "
    "chmod umask lstat fstat utime utimes utimensat symlink mkfifo unlink rmdir truncate pwrite pread "
    "opendir readdir closedir realpath mkstemp mkdtemp getcwd chdir "
    "setenv unsetenv tzset popen pclose getrlimit setrlimit getuid setuid sigaction sigprocmask"
).split()
# A call: the name not reached through a member or a namespace (std::bind).
CALL = re.compile(r'(?<![\w.:>])(' + "|".join(POSIX_CALLS) + r')\s*\(')
TYPE = re.compile(r'\b(pid_t|ssize_t|mode_t|uid_t|off_t|ino_t|sockaddr_in|sockaddr_un|rlimit|pollfd|DIR)\b')
LITERAL = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def code_lines(text):
    """The lines without comments and literals, numbered from 1."""
    text = re.sub(r'/\*.*?\*/', lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        yield number, LITERAL.sub('""', line).split("//")[0]


def main(top):
    tests = pathlib.Path(top) / "tests"
    faults = []
    for source in sorted(tests.rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        if BACKENDS.intersection(source.relative_to(tests).parts[:-1]):
            continue
        text = source.read_text(errors="replace")
        for header in INCLUDE.findall(text):
            if header.endswith(".h") and not header.startswith(ALLOWED_PREFIXES):
                faults.append(f"{source.relative_to(top)}: includes <{header}>; "
                              "move the call into a backend's test helper")
        for number, line in code_lines(text):
            for found in CALL.findall(line) + TYPE.findall(line):
                faults.append(f"{source.relative_to(top)}:{number}: uses {found}; "
                              "move the call into a backend's test helper")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
