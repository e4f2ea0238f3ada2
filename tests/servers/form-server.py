#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the window's tests, on one loopback address, port 21.

  form-server.py start ADDRESS STATE_DIR   lays out the served folder and starts the server in
                                           the background; returns once it accepts connections
  form-server.py stop STATE_DIR            stops the server started with that STATE_DIR

User and password: the credentials "form" of the address table. The served folder holds the
sites:
  good/Updates/UpdateContractor.exe     bytes 0..255 repeated 1000 times
  broken/Updates/UpdateContractor.exe   the same, but its transfer breaks off part-way (as the
                                        fault server's BreakTransfer scenario does it)
  nofile/Updates/                       no update program
  nofolder/                             no Updates folder
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)


def lay_out(root):
    for folder in ("good/Updates", "broken/Updates", "nofile/Updates", "nofolder"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for site in ("good", "broken"):
        with open(os.path.join(root, site, "Updates/UpdateContractor.exe"), "wb") as out:
            out.write(bytes(range(256)) * 1000)


def stop(state):
    servers.stop(os.path.join(state, "server.pid"))


def fault_server():
    """The fault server's module (tests/servers/fault-ftpd.py), for its broken transfer."""
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    found = importlib.util.spec_from_file_location("fault_ftpd", os.path.join(here, "fault-ftpd.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def serve(address, root, log):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    fault = fault_server()
    broken = os.path.join(os.path.realpath(root), "broken") + os.sep

    class UpdateHandler(FTPHandler):
        def ftp_RETR(self, file):
            if os.path.realpath(file).startswith(broken):
                return fault.BreakTransfer.ftp_RETR(self, file)
            return FTPHandler.ftp_RETR(self, file)

    logging.basicConfig(filename=log, level=logging.INFO)
    authorizer = DummyAuthorizer()
    user, password, _ = servers.credentials("form")
    authorizer.add_user(user, password, root, perm="elr")
    handler = UpdateHandler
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
    if not servers.wait(10, [address]):
        return 0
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
