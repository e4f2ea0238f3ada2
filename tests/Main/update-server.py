#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the update run's tests, on one loopback address, port 21.

  update-server.py start ADDRESS STATE_DIR   lays out the served folder and starts the server in
                                             the background; returns once it accepts connections
  update-server.py stop STATE_DIR            stops the server started with that STATE_DIR

User "kestrin", password "kestrin-test". The served folder holds the sites:
  good/Updates/UpdateContractor.exe   bytes 0..255 repeated 1000 times
  nofile/Updates/                     no update program
  nofolder/                           no Updates folder
"""
import os
import signal
import socket
import sys
import time

USER = "kestrin"
PASSWORD = "kestrin-test"


def lay_out(root):
    for folder in ("good/Updates", "nofile/Updates", "nofolder"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, "good/Updates/UpdateContractor.exe"), "wb") as out:
        out.write(bytes(range(256)) * 1000)


def stop(state):
    pidfile = os.path.join(state, "server.pid")
    try:
        with open(pidfile) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass
    try:
        os.remove(pidfile)
    except OSError:
        pass


def serve(address, root, log):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.basicConfig(filename=log, level=logging.INFO)
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.timeout = 60
    # A refused login answers at once instead of after the default pause.
    handler.auth_failed_timeout = 0.1
    server = FTPServer((address, 21), handler)
    server.serve_forever(timeout=1)


def start(address, state):
    stop(state)
    os.makedirs(state, exist_ok=True)
    root = os.path.join(state, "root")
    lay_out(root)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        try:
            serve(address, root, os.path.join(state, "server.log"))
        finally:
            os._exit(0)
    with open(os.path.join(state, "server.pid"), "w") as f:
        f.write(str(pid))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, 21), timeout=1).close()
            return 0
        except OSError:
            time.sleep(0.1)
    stop(state)
    print("the FTP server did not start on %s" % address, file=sys.stderr)
    return 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        sys.exit(start(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(2)
