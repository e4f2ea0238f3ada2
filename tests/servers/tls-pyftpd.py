"""pyftpdlib with explicit TLS required, as a deployer would run it: the rows "pyftpdlib-tls" of
the set "tls" of the address table (addresses), each on port 21 of its own loopback address.

Each serves the folder ROOT to the set's user and password over AUTH TLS, PBSZ and PROT P (a
login or a data connection without TLS is refused), secured with the certificate CERT and key
KEY, and appends each command it receives to LOGDIR/<address>.log as "COMMAND ARGUMENT" (the
password as "(hidden)"). Its 150 reply names no size; it answers SIZE.

Usage: /usr/bin/python3 tls-pyftpd.py ROOT LOGDIR CERT KEY
Runs until it is terminated. Needs root for port 21.
"""

import os
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)


class Handler(TLS_FTPHandler):
    log_path = None
    log_lock = threading.Lock()
    banner = "Kestrin pyftpdlib TLS server ready."
    tls_control_required = True
    tls_data_required = True
    proto_cmds = dict(TLS_FTPHandler.proto_cmds)
    proto_cmds["HOST"] = dict(perm=None, auth=False, arg=True, help="Syntax: HOST <sp> name.")

    def pre_process_command(self, line, cmd, arg):
        shown = "(hidden)" if cmd == "PASS" else arg
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(("%s %s" % (cmd, shown)).rstrip() + "\n")
        return TLS_FTPHandler.pre_process_command(self, line, cmd, arg)

    def ftp_HOST(self, line):
        self.respond("220 Host accepted.")


def main():
    root, log_dir, cert, key = sys.argv[1:5]
    os.makedirs(log_dir, exist_ok=True)
    user, password, _ = servers.credentials("tls")
    threads = []
    for row in servers.rows("tls", "pyftpdlib-tls"):
        authorizer = DummyAuthorizer()
        authorizer.add_user(user, password, root, perm="elr")
        # One class per address, so that each has its own log.
        handler = type("HandlerAt" + row.address.replace(".", "_"), (Handler,), {})
        handler.authorizer = authorizer
        handler.certfile = cert
        handler.keyfile = key
        handler.log_path = os.path.join(log_dir, row.address + ".log")
        handler.timeout = 120
        open(handler.log_path, "a").close()
        server = ThreadedFTPServer((row.address, 21), handler)
        thread = threading.Thread(
            target=server.serve_forever, kwargs=dict(handle_exit=False), daemon=True
        )
        thread.start()
        threads.append(thread)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Event().wait()


if __name__ == "__main__":
    import logging

    logging.basicConfig(level=logging.WARNING)
    main()
