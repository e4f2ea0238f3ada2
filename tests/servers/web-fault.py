"""A small HTTPS server whose faults the web client must catch, a CONNECT proxy that records
every byte a client sends through it, and a plain web server of configuration scripts.

Each scenario listens on its own loopback address and port: the rows "web-fault" and
"web-recorder" of the address table (addresses) name them (port=P). Every scenario answers a GET
of any path with the file ROOT/files/UpdateContractor.exe, secured with CERT and KEY, in its own
faulty way (with serve=signed: ROOT/files/signed/UpdateContractor.exe, the signed test program
that web-servers lays out for the real Update.exe), and appends "GET TARGET auth=yes|no" to
LOGDIR/<address>.log (whether an Authorization field came, never its value):
  longer           Content-Length announces the file; the file and 64 bytes more follow
  shorter          Content-Length announces the file; 64 bytes fewer, then the TLS close
  cut              Content-Length announces the file; half of it, then the connection is cut
                   (no TLS close)
  busy-then-served 503 with Retry-After: 1 to the first request, the file to every later one
  busy-a-while     503 with Retry-After: N (retry-after=N, 8 by default) to every request until
                   N seconds after the first have passed, the file to every later one: a client
                   that asks again sooner than it was told is turned away again
  too-busy         429 with Retry-After: 3600, always
  chunked          the file in chunks of changing sizes, with an extension and a trailer
  unsized-clean    neither a length nor chunks: the file, then the TLS close
  unsized-cut      the same, but the connection is cut without the TLS close
  silent           accepts the connection and never answers: the TLS handshake hangs (nothing is
                   logged)
The recorder (web-recorder) opens a CONNECT tunnel to whatever host:port it is asked for and
appends every byte the client sends, the CONNECT request and what goes through the tunnel, to
LOGDIR/<address>.wire. With auth=NAME it first asks for authentication (407):
  exchange   offers "Test" and "Basic"; "Test dG9rZW4=" ("token") is answered with the challenge
             "Test Y2hhbGxlbmdl" ("challenge"), and "Test " + base64("answer:challenge") opens the
             tunnel, all on one connection (a logon's exchange of tokens, as NTLM has it)
  close      the same 407, then ends the connection
  basic      offers "Basic" alone
With hang=yes it reads the CONNECT request and never answers it.

The plain server (web-plain) speaks HTTP without TLS, as the configuration script (PAC) that a
user's Internet settings name is often served: a GET of /NAME answers the file ROOT/plain/NAME
(read at each request, so that a test writes the script it needs) as
application/x-ns-proxy-autoconfig, or 404; each request is appended to LOGDIR/<address>.log as
"GET TARGET STATUS".

Usage: /usr/bin/python3 web-fault.py ROOT LOGDIR CERT KEY
Runs until it is terminated. Needs root for port 443.
"""

import base64
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)

TIMEOUT_SECONDS = 30
EXTRA = 64


def port_of(row):
    return int(row.options.get("port", "443"))


def hold(conn):
    """Reads and drops what the peer sends until it closes or TIMEOUT_SECONDS pass, answering
    nothing."""
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


class Fault(socketserver.StreamRequestHandler):
    def setup(self):
        self.request.settimeout(TIMEOUT_SECONDS)
        super().setup()

    def log(self, line):
        with self.server.lock:
            with open(os.path.join(self.server.logdir, self.server.address + ".log"), "a") as out:
                out.write(line + "\n")

    def head(self, status, fields):
        text = "HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % f for f in fields) + "\r\n"
        self.wfile.write(text.encode())

    def handle(self):
        if self.server.scenario == "silent":
            hold(self.request)
            return
        request = self.rfile.readline(8192).decode("latin-1").split()
        auth = "no"
        while True:
            line = self.rfile.readline(8192)
            if line in (b"\r\n", b"\n", b""):
                break
            if line.lower().startswith(b"authorization:"):
                auth = "yes"
        if len(request) < 2:
            return
        self.log("%s %s auth=%s" % (request[0], request[1], auth))
        with open(os.path.join(self.server.root, "files", *self.server.served), "rb") as f:
            body = f.read()
        scenario = self.server.scenario
        size = ("Content-Length", str(len(body)))
        if scenario == "longer":
            self.head("200 OK", [size])
            self.wfile.write(body + b"x" * EXTRA)
        elif scenario == "shorter":
            self.head("200 OK", [size])
            self.wfile.write(body[:-EXTRA])
        elif scenario == "keeps-open":
            # The whole body as announced, then the connection held open although the client
            # asked for its close: the client must not wait out its time-out for an end.
            self.head("200 OK", [size])
            self.wfile.write(body)
            self.wfile.flush()
            hold(self.request)
            return
        elif scenario == "cut":
            self.head("200 OK", [size])
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.cut()
            return
        elif scenario == "busy-then-served":
            with self.server.lock:
                self.server.requests += 1
                first = self.server.requests == 1
            if first:
                self.head("503 Service Unavailable", [("Retry-After", "1"), ("Content-Length", "0")])
            else:
                self.head("200 OK", [size])
                self.wfile.write(body)
        elif scenario == "busy-a-while":
            pause = self.server.retry_after
            with self.server.lock:
                now = time.monotonic()
                if self.server.busy_since is None:
                    self.server.busy_since = now
                busy = now - self.server.busy_since < pause
            if busy:
                fields = [("Retry-After", str(pause)), ("Content-Length", "0")]
                self.head("503 Service Unavailable", fields)
            else:
                self.head("200 OK", [size])
                self.wfile.write(body)
        elif scenario == "too-busy":
            self.head("429 Too Many Requests", [("Retry-After", "3600"), ("Content-Length", "0")])
        elif scenario == "chunked":
            self.head("200 OK", [("Transfer-Encoding", "chunked")])
            at, step = 0, 1
            while at < len(body):
                piece = body[at : at + step]
                self.wfile.write(b"%x;piece=%d\r\n" % (len(piece), step) + piece + b"\r\n")
                at += len(piece)
                step = step * 7 % 65521 + 1
            self.wfile.write(b"0\r\nX-Trailer: end\r\n\r\n")
        elif scenario == "unsized-clean":
            self.head("200 OK", [])
            self.wfile.write(body)
        elif scenario == "unsized-cut":
            self.head("200 OK", [])
            self.wfile.write(body)
            self.wfile.flush()
            self.cut()
            return
        self.wfile.flush()
        # The TLS close: the body ended on purpose.
        try:
            self.request.unwrap().close()
        except (OSError, ValueError):
            pass

    def cut(self):
        # The TCP connection ends without the TLS close, as a broken line would end it.
        raw = socket.socket(fileno=os.dup(self.request.fileno()))
        raw.shutdown(socket.SHUT_RDWR)
        raw.close()


class TlsServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, row, context, root, logdir):
        self.address = row.address
        self.scenario = row.options["scenario"]
        signed = row.options.get("serve") == "signed"
        self.served = ("signed", "UpdateContractor.exe") if signed else ("UpdateContractor.exe",)
        self.retry_after = int(row.options.get("retry-after", "8"))
        self.busy_since = None
        self.context = context
        self.root = root
        self.logdir = logdir
        self.lock = threading.Lock()
        self.requests = 0
        super().__init__((row.address, port_of(row)), Fault)

    def get_request(self):
        conn, peer = super().get_request()
        conn.settimeout(TIMEOUT_SECONDS)
        if self.scenario == "silent":
            return conn, peer
        try:
            return self.context.wrap_socket(conn, server_side=True), peer
        except (OSError, ssl.SSLError):
            conn.close()
            raise


class Recorder(socketserver.StreamRequestHandler):
    def record(self, data):
        with self.server.lock:
            with open(os.path.join(self.server.logdir, self.server.address + ".wire"), "ab") as out:
                out.write(data)

    def read_head(self):
        while b"\r\n\r\n" not in self.pending and len(self.pending) < 16384:
            data = self.request.recv(4096)
            if not data:
                return None
            self.pending += data
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        self.record(head + b"\r\n\r\n")
        return head

    def refuse(self, fields, close=False):
        body = b"Proxy Authentication Required"
        text = b"HTTP/1.1 407 Proxy Authentication Required\r\n"
        text += b"".join(b"Proxy-Authenticate: %s\r\n" % f for f in fields)
        if close:
            text += b"Connection: close\r\n"
        text += b"Content-Length: %d\r\n\r\n" % len(body) + body
        self.request.sendall(text)

    def authenticated(self, head):
        """True once the client's logon is accepted; False when the connection is to end."""
        auth = self.server.auth
        offered = [b"Test", b'Basic realm="kestrin"'] if auth != "basic" else [b'Basic realm="k"']
        for _ in range(4):
            fields = [l.split(b":", 1) for l in head.split(b"\r\n")[1:] if b":" in l]
            given = [v.strip() for k, v in fields if k.strip().lower() == b"proxy-authorization"]
            if not given:
                self.refuse(offered, close=auth == "close")
                if auth == "close":
                    return False
            elif given[0] == b"Test " + base64.b64encode(b"token"):
                self.refuse([b"Test " + base64.b64encode(b"challenge")])
            elif given[0] == b"Test " + base64.b64encode(b"answer:challenge"):
                return True
            else:
                self.refuse(offered)
            head = self.read_head()
            if head is None:
                return False
        return False

    def handle(self):
        self.request.settimeout(TIMEOUT_SECONDS)
        self.pending = b""
        head = self.read_head()
        if head is None:
            return
        if self.server.hang:
            hold(self.request)
            return
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) < 2 or words[0] != b"CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if self.server.auth and not self.authenticated(head):
            return
        host, _, port = words[1].decode().rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if self.pending:
            upstream.sendall(self.pending)
        done = threading.Event()

        def down():
            try:
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    self.request.sendall(data)
            except OSError:
                pass
            done.set()
            try:
                self.request.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=down, daemon=True).start()
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    break
                self.record(data)
                upstream.sendall(data)
        except OSError:
            pass
        done.wait(TIMEOUT_SECONDS)
        upstream.close()


class Plain(socketserver.StreamRequestHandler):
    def setup(self):
        self.request.settimeout(TIMEOUT_SECONDS)
        super().setup()

    def handle(self):
        request = self.rfile.readline(8192).decode("latin-1").split()
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        if len(request) < 2:
            return
        name = request[1].split("?", 1)[0].lstrip("/")
        body = None
        # One name of the folder itself: never a path that leads out of it.
        if name and "/" not in name and not name.startswith("."):
            try:
                with open(os.path.join(self.server.root, "plain", name), "rb") as f:
                    body = f.read()
            except OSError:
                body = None
        status = "200 OK" if body is not None else "404 Not Found"
        with self.server.lock:
            with open(os.path.join(self.server.logdir, self.server.address + ".log"), "a") as out:
                out.write("%s %s %s\n" % (request[0], request[1], status.split()[0]))
        body = body if body is not None else b"not here\n"
        head = ("HTTP/1.1 %s\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body)))
        self.wfile.write(head.encode() + body)


class PlainServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, row, root, logdir):
        self.address = row.address
        self.root = root
        self.logdir = logdir
        self.lock = threading.Lock()
        super().__init__((row.address, int(row.options.get("port", "80"))), Plain)


class RecorderServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, row, logdir):
        self.address = row.address
        self.auth = row.options.get("auth", "")
        self.hang = row.options.get("hang", "") == "yes"
        self.logdir = logdir
        self.lock = threading.Lock()
        super().__init__((row.address, port_of(row)), Recorder)


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    root, logdir, cert, key = argv
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    running = [TlsServer(row, context, root, logdir) for row in servers.rows("web", "web-fault")]
    running += [RecorderServer(row, logdir) for row in servers.rows("web", "web-recorder")]
    running += [PlainServer(row, root, logdir) for row in servers.rows("web", "web-plain")]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in running]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
