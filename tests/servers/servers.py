#!/usr/bin/python3
"""The table of test server addresses (tests/servers/addresses), and what every launcher needs
to bring servers up and down: the same start checks and the same stop everywhere.

As a module: rows(SET, *SERVERS), credentials(SET), stop(PID_FILE).
As a program:
  servers.py rows SET [SERVER...]      one line per row: ADDRESS NAME SERVER [OPTION...]
  servers.py address SET NAME          the address of one row
  servers.py credentials SET           USER PASSWORD SITE
  servers.py free ADDRESS...           fails, naming them, if a server listens on any ADDRESS:21
  servers.py wait SECONDS [--greeting] ADDRESS...
                                       waits until every ADDRESS:21 accepts a connection (with
                                       --greeting: and greets with 220); fails naming the rest
  An IPv4 ADDRESS may carry a port of its own, "127.0.9.1:443", for the web servers and proxies.
  servers.py bound SECONDS ADDRESS     waits until something listens on ADDRESS:21 without
                                       connecting to it (for a server that counts connections)
  servers.py stop PID_FILE             stops the process that the file names, waits until it
                                       has gone (5 s, then SIGKILL), removes the file
"""

import os
import signal
import socket
import sys
import time

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "addresses")


class Row:
    def __init__(self, group, name, address, server, options):
        self.group = group
        self.name = name
        self.address = address
        self.server = server
        # "deny=EPSV,PASV" -> {"deny": "EPSV,PASV"}; a bare word ("no-reuse") maps to "".
        self.options = dict(o.split("=", 1) if "=" in o else (o, "") for o in options)

    def probed(self):
        return self.options.get("probe") != "no"


def _lines():
    with open(TABLE, encoding="ascii") as table:
        for line in table:
            words = line.split("#", 1)[0].split()
            if words:
                yield words


def rows(group, *servers):
    """The rows of GROUP in table order, only those of the SERVERS kinds if any are named."""
    found = []
    for words in _lines():
        if words[0] == "credentials" or len(words) < 4:
            continue
        row = Row(words[0], words[1], words[2], words[3], words[4:])
        if row.group == group and (not servers or row.server in servers):
            found.append(row)
    return found


def address(group, name):
    for row in rows(group):
        if row.name == name:
            return row.address
    raise KeyError("%s %s is not in %s" % (group, name, TABLE))


def credentials(group):
    """(user, password, site) of GROUP's servers."""
    for words in _lines():
        if words[0] == "credentials" and words[1] == group:
            return words[2], words[3], words[4]
    raise KeyError("no credentials for %s in %s" % (group, TABLE))


def _endpoint(a):
    """(address, port) of "a.b.c.d:port", or of an address alone with port 21."""
    if a.count(":") == 1:
        host, port = a.split(":")
        return host, int(port)
    return a, 21


def _listening(a):
    a, port = _endpoint(a)
    s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET)
    # Connections of earlier runs may linger in TIME_WAIT; only a listener takes the port.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((a, port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def _answers(a, greeting):
    try:
        with socket.create_connection(_endpoint(a), timeout=0.5) as s:
            if not greeting:
                return True
            s.settimeout(2)
            return s.recv(64).startswith(b"220")
    except OSError:
        return False


def wait(seconds, addresses, greeting=False):
    """The addresses that did not answer within SECONDS (none: all are up)."""
    deadline = time.monotonic() + seconds
    pending = set(addresses)
    while pending:
        for a in sorted(pending):
            if _answers(a, greeting):
                pending.discard(a)
        if not pending or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    return sorted(pending)


def stop(pid_file):
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            time.sleep(0.1)
            os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        os.remove(pid_file)
    except OSError:
        pass


def main(argv):
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "rows" and args:
        for row in rows(args[0], *args[1:]):
            options = ["%s=%s" % kv if kv[1] else kv[0] for kv in row.options.items()]
            print(" ".join([row.address, row.name, row.server] + options))
        return 0
    if command == "address" and len(args) == 2:
        print(address(args[0], args[1]))
        return 0
    if command == "credentials" and len(args) == 1:
        print(" ".join(credentials(args[0])))
        return 0
    if command == "free" and args:
        busy = [a for a in args if _listening(a)]
        if busy:
            print("port 21 is taken on " + " ".join(busy), file=sys.stderr)
        return 1 if busy else 0
    if command == "wait" and len(args) >= 2:
        greeting = "--greeting" in args[1:]
        pending = wait(float(args[0]), [a for a in args[1:] if a != "--greeting"], greeting)
        if pending:
            print("no answer from " + " ".join(pending), file=sys.stderr)
        return 1 if pending else 0
    if command == "bound" and len(args) == 2:
        deadline = time.monotonic() + float(args[0])
        while not _listening(args[1]):
            if time.monotonic() >= deadline:
                return 1
            time.sleep(0.1)
        return 0
    if command == "stop" and len(args) == 1:
        stop(args[0])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
