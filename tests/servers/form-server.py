#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the window's tests, on one loopback address, port 21.

  form-server.py start ADDRESS BUSY_ADDRESS STATE_DIR
                                           lays out the served folder and starts the server in
                                           the background; returns once it accepts connections;
                                           on BUSY_ADDRESS every connection is answered 421 (a
                                           server that stays busy)
  form-server.py stop STATE_DIR            stops the server started with that STATE_DIR

User and password: the credentials "form" of the address table. The served folder holds the
sites:
  good/Updates/UpdateContractor.exe     bytes 0..255 repeated 1000 times
  broken/Updates/UpdateContractor.exe   the same, but its transfer breaks off part-way (as the
                                        fault server's BreakTransfer scenario does it)
  sized/Updates/UpdateContractor.exe    the same, its size announced in the 150 reply
                                        ("(256000 bytes)"), as ProFTPD announces it
  slow/Updates/UpdateContractor.exe     the same bytes four times over, sent slowly (as the
                                        fault server's Slow scenario: 32 KiB every quarter
                                        second, some eight seconds), size not announced
  nofile/Updates/                       no update program
  nofolder/                             no Updates folder
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)


def lay_out(root):
    for folder in ("good/Updates", "broken/Updates", "sized/Updates", "slow/Updates",
                   "nofile/Updates", "nofolder"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for site in ("good", "broken", "sized", "slow"):
        with open(os.path.join(root, site, "Updates/UpdateContractor.exe"), "wb") as out:
            # The slow one lasts some eight seconds, long enough to be cut off in the middle.
            out.write(bytes(range(256)) * (4000 if site == "slow" else 1000))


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


def serve(address, busy_address, root, log):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    fault = fault_server()

    def site(name):
        return os.path.join(os.path.realpath(root), name) + os.sep

    class UpdateHandler(FTPHandler):
        announce = None

        def ftp_RETR(self, file):
            path = os.path.realpath(file)
            if path.startswith(site("broken")):
                return fault.BreakTransfer.ftp_RETR(self, file)
            if path.startswith(site("slow")):
                return fault.Slow.ftp_RETR(self, file)
            if path.startswith(site("sized")):
                self.announce = os.path.getsize(path)
            try:
                return FTPHandler.ftp_RETR(self, file)
            finally:
                self.announce = None

        def respond(self, resp, *args, **kwargs):
            if self.announce is not None and resp[:4] in ("150 ", "125 "):
                resp = "%s (%d bytes)" % (resp, self.announce)
            return FTPHandler.respond(self, resp, *args, **kwargs)

    class BusyHandler(FTPHandler):
        def handle(self):
            self.respond("421 Too many users, try again later.")
            self.close_when_done()

    logging.basicConfig(filename=log, level=logging.INFO)
    authorizer = DummyAuthorizer()
    user, password, _ = servers.credentials("form")
    authorizer.add_user(user, password, root, perm="elr")
    handler = UpdateHandler
    handler.authorizer = authorizer
    handler.timeout = 60
    # A refused login answers at once instead of after the default pause.
    handler.auth_failed_timeout = 0.1
    busy = BusyHandler
    busy.authorizer = authorizer
    # Both listen on the one event loop that serve_forever runs.
    FTPServer((busy_address, 21), busy)
    server = FTPServer((address, 21), handler)
    server.serve_forever(timeout=1)


def start(address, busy_address, state):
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
            serve(address, busy_address, root, os.path.join(state, "server.log"))
        finally:
            os._exit(0)
    with open(os.path.join(state, "server.pid"), "w") as f:
        f.write(str(pid))
    if not servers.wait(10, [address, busy_address]):
        return 0
    stop(state)
    print("the FTP server did not start on %s" % address, file=sys.stderr)
    return 1


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "start":
        sys.exit(start(sys.argv[2], sys.argv[3], sys.argv[4]))
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(2)
