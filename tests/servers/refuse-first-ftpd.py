"""One FTP server for the UpdateCheck tests that refuses the first connection of every pair of
attempts (the fault server's RefuseFirst scenario), so that a check connects only at its second
attempt, in the mode that it did not remember.

Usage: /usr/bin/python3 refuse-first-ftpd.py ADDRESS ROOT USER PASSWORD LOG
Serves ROOT to USER on ADDRESS:21 and logs every command to LOG (the password as "(hidden)").
Runs until it is terminated. Needs root for port 21.
"""

import importlib.util
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.servers import ThreadedFTPServer


def load_fault_server():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault-ftpd.py")
    found = importlib.util.spec_from_file_location("fault_ftpd", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    address, root, user, password, log = sys.argv[1:6]
    fault = load_fault_server()
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler = type("RefuseFirstForCheck", (fault.RefuseFirst,), {})
    handler.authorizer = authorizer
    handler.log_path = log
    handler.timeout = 120
    open(log, "a").close()
    server = ThreadedFTPServer((address, 21), handler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
