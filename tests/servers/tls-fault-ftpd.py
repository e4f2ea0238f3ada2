"""A small FTP server with explicit TLS whose faults the secure client must catch.

Each scenario listens on its own loopback address, port 21: the rows "tls-fault" of the address
table (addresses) name the address and the fault. Every scenario serves the folder ROOT to the
user and password of the set "tls" over AUTH TLS, PBSZ, PROT P and passive
data connections (EPSV), secured with the certificate CERT and key KEY, and appends each command
it receives to LOGDIR/<address>.log as "COMMAND ARGUMENT" (the password as "(hidden)").

Usage: /usr/bin/python3 tls-fault-ftpd.py ROOT LOGDIR CERT KEY
Runs until it is terminated. Needs root for port 21.
"""

import os
import socket
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)

USER, PASSWORD, _ = servers.credentials("tls")
TIMEOUT_SECONDS = 30

# The faults:
#   text-after-234   AUTH TLS is answered with 234 and, in the same breath, a forged reply
#   cut-half         the data connection is cut (no TLS close) after half the file; then 226
#   cut-sized        the whole file, then cut without the TLS close; 150 announced the size; 226
#   cut-unsized      the same, but 150 announces no size
#   clean-unsized    the whole file and the TLS close; 150 announces no size; 226
#   cut-unsized-size         as cut-unsized, and SIZE is answered with the file's size
#   cut-unsized-size-larger  as cut-unsized, and SIZE is answered with one byte more
#   handshake-hangs  AUTH TLS is answered with 234, and the handshake never answered: what the
#                    client sends is read and dropped until it closes
# SIZE is answered only by the last two; the others know no SIZE (502).
SCENARIOS = {row.address: row.options["scenario"] for row in servers.rows("tls", "tls-fault")}


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        self.request.settimeout(TIMEOUT_SECONDS)
        self.address = self.server.server_address[0]
        self.scenario = SCENARIOS[self.address]
        self.conn = self.request
        self.reader = self.conn.makefile("rb")
        self.cwd = self.server.root
        self.listener = None

    def log(self, command, argument):
        shown = "(hidden)" if command == "PASS" else argument
        with self.server.log_lock:
            with open(os.path.join(self.server.logdir, self.address + ".log"), "a") as out:
                out.write(("%s %s" % (command, shown)).rstrip() + "\n")

    def reply(self, text):
        self.conn.sendall((text + "\r\n").encode())

    def handle(self):
        self.reply("220 Kestrin TLS fault server ready.")
        while True:
            line = self.reader.readline(4096)
            if not line:
                return
            line = line.decode("utf-8", "replace").rstrip("\r\n")
            command, _, argument = line.partition(" ")
            command = command.upper()
            self.log(command, argument)
            handler = getattr(self, "do_" + command, None)
            if handler is None:
                self.reply("502 Command not implemented.")
            elif handler(argument) is False:
                return

    def do_HOST(self, argument):
        self.reply("220 Host accepted.")

    def do_AUTH(self, argument):
        if argument.upper() != "TLS":
            self.reply("504 Only AUTH TLS.")
            return
        if self.scenario == "text-after-234":
            self.conn.sendall(b"234 Proceed with negotiation.\r\n230 Logged in.\r\n")
        else:
            self.reply("234 Proceed with negotiation.")
        if self.scenario == "handshake-hangs":
            try:
                while self.conn.recv(4096):
                    pass
            except OSError:
                pass
            return False
        self.conn = self.server.tls.wrap_socket(self.conn, server_side=True)
        self.reader = self.conn.makefile("rb")

    def do_PBSZ(self, argument):
        self.reply("200 PBSZ=0")

    def do_PROT(self, argument):
        self.reply("200 Protection set to Private.")

    def do_USER(self, argument):
        self.reply("331 Password required.")

    def do_PASS(self, argument):
        self.reply("230 Logged in." if argument == PASSWORD else "530 Login incorrect.")

    def do_TYPE(self, argument):
        self.reply("200 Type set.")

    def do_CWD(self, argument):
        target = os.path.realpath(os.path.join(self.cwd, argument))
        if target.startswith(self.server.root) and os.path.isdir(target):
            self.cwd = target
            self.reply("250 Folder changed.")
        else:
            self.reply("550 No such folder.")

    def do_EPSV(self, argument):
        self.listener = socket.create_server((self.address, 0))
        self.listener.settimeout(TIMEOUT_SECONDS)
        self.reply("229 Entering extended passive mode (|||%d|)" % self.listener.getsockname()[1])

    def do_SIZE(self, argument):
        path = os.path.realpath(os.path.join(self.cwd, argument))
        if not self.scenario.startswith("cut-unsized-size"):
            self.reply("502 Command not implemented.")
        elif not path.startswith(self.server.root) or not os.path.isfile(path):
            self.reply("550 No such file.")
        else:
            extra = 1 if self.scenario == "cut-unsized-size-larger" else 0
            self.reply("213 %d" % (os.path.getsize(path) + extra))

    def do_RETR(self, argument):
        path = os.path.realpath(os.path.join(self.cwd, argument))
        if self.listener is None or not path.startswith(self.server.root) or not os.path.isfile(
            path
        ):
            self.reply("550 No such file.")
            return
        with open(path, "rb") as source:
            content = source.read()
        if self.scenario.startswith("cut-unsized") or self.scenario == "clean-unsized":
            self.reply("150 Opening data connection.")
        else:
            self.reply("150 Opening data connection for %s (%d bytes)." % (argument, len(content)))
        raw, _ = self.listener.accept()
        self.listener.close()
        self.listener = None
        raw.settimeout(TIMEOUT_SECONDS)
        data = self.server.tls.wrap_socket(raw, server_side=True)
        if self.scenario == "cut-half":
            data.sendall(content[: len(content) // 2])
        else:
            data.sendall(content)
        if self.scenario == "clean-unsized":
            try:
                data.unwrap().close()
            except (OSError, ssl.SSLError):
                data.close()
        else:
            # The TCP connection ends without TLS's close_notify.
            data.shutdown(socket.SHUT_RDWR)
            data.close()
        self.reply("226 Transfer complete.")

    def do_QUIT(self, argument):
        self.reply("221 Goodbye.")
        return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    root, logdir, cert, key = sys.argv[1:5]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)
    servers = []
    for address in SCENARIOS:
        server = Server((address, 21), Session)
        server.root = os.path.realpath(root)
        server.logdir = logdir
        server.log_lock = threading.Lock()
        server.tls = tls
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
