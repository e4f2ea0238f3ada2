"""Scriptable FTP server for the client's failure tests, on pyftpdlib.

Each scenario listens on its own loopback address, port 21, so that a test (native or under
Wine) chooses a scenario by the address it connects to: the rows "fault" of the set SET in the
address table (addresses) name the address and the scenario's class. Every server serves the
folder ROOT to the set's user and password (the login lands in ROOT) and appends each command
it receives to LOGDIR/<address>.log as "COMMAND ARGUMENT" (the password is written as
"(hidden)").

Usage: /usr/bin/python3 fault-ftpd.py ROOT LOGDIR SET
Runs until it is terminated. Needs root for port 21.
"""

import os
import socket
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, FileProducer
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import ThreadedFTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402  (the address table, beside this file)

# Where a refused first connection leaves the door open for the next one.
REFUSE_GRACE_SECONDS = 5.0
# How long a busy scenario turns every connection away.
BUSY_SECONDS = 2.5
# The pause before each line of a greeting that begins with "120" lines.
PRELIMINARY_SECONDS = 0.6
# How long a stalling scenario holds before it gives up by itself.
STALL_SECONDS = 30.0
# A transfer that breaks off sends this many bytes first.
BROKEN_AFTER_BYTES = 30000
# A flood sends its file over and over until this many bytes have gone; a client that set a
# smaller bound has failed long before.
FLOOD_BYTES = 64 * 1024 * 1024
# A drip sends this much of its file at once, then one byte every DRIP_SECONDS until
# STALL_SECONDS have passed, and then ends the transfer as complete.
DRIP_BURST_BYTES = 256 * 1024
DRIP_SECONDS = 1.0
# The slow scenario: a chunk, then a pause, until the file is sent.
SLOW_CHUNK_BYTES = 32 * 1024
SLOW_PAUSE_SECONDS = 0.25
# The address a foreign PASV reply names and foreign active connections come from; nothing of
# ours listens there.
FOREIGN_ADDRESS = servers.address("ftp", "Foreign")

_stop = threading.Event()


def stall():
    _stop.wait(STALL_SECONDS)


class LoggingHandler(FTPHandler):
    """The ordinary server: understands HOST and records every command."""

    log_path = None
    log_lock = threading.Lock()
    banner = "Kestrin fault server ready."
    proto_cmds = dict(FTPHandler.proto_cmds)
    proto_cmds["HOST"] = dict(perm=None, auth=False, arg=True, help="Syntax: HOST <sp> name.")

    def pre_process_command(self, line, cmd, arg):
        shown = "(hidden)" if cmd == "PASS" else arg
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write("%s %s\n" % (cmd, shown))
        return FTPHandler.pre_process_command(self, line, cmd, arg)

    def ftp_HOST(self, line):
        self.respond("220 Host accepted.")


class RefuseFirst(LoggingHandler):
    """Refuses a connection unless the previous one was refused less than a few seconds ago:
    every pair of attempts of one login with the passive/active fallback sees a refusal, then an
    open door. The refusal is the greeting of a server whose session could not start (vsftpd's
    "500 OOPS"), not a busy one: a busy server is not tried again in the other mode."""

    state_lock = threading.Lock()
    refused_at = None

    def handle(self):
        cls = type(self)
        with cls.state_lock:
            now = time.monotonic()
            refuse = cls.refused_at is None or now - cls.refused_at > REFUSE_GRACE_SECONDS
            cls.refused_at = now if refuse else None
        if refuse:
            self.respond("500 OOPS: child died")
            self.close_when_done()
        else:
            LoggingHandler.handle(self)


class RefusedThenBusy(LoggingHandler):
    """A server that refuses the password at the first connection of every pair and turns the
    second away as busy: the login's two attempts meet a refusal, then 421."""

    state_lock = threading.Lock()
    connections = 0

    def handle(self):
        cls = type(self)
        with cls.state_lock:
            cls.connections += 1
            busy = cls.connections % 2 == 0
        if busy:
            self.respond("421 Too many users, try again later.")
            self.close_when_done()
        else:
            LoggingHandler.handle(self)

    def ftp_PASS(self, line):
        self.respond("530 Login incorrect.")


class PreliminaryThenBusy(LoggingHandler):
    """Three "120" lines, PRELIMINARY_SECONDS apart, and then 421: a greeting that a bound per
    line would let hold the connection for four bounds."""

    def handle(self):
        # Each session has a thread of its own: the lines are sent from it directly, on time
        # (the session's event loop would send them only at its next turn).
        try:
            for _ in range(3):
                self.socket.sendall(b"120 Service ready in a few minutes.\r\n")
                if _stop.wait(PRELIMINARY_SECONDS):
                    return
        except OSError:
            self.close()
            return
        self.respond("421 Too many users, try again later.")
        self.close_when_done()


class BusyAWhile(LoggingHandler):
    """A server at its limit of sessions for a few seconds: from a first connection on, every
    connection for BUSY_SECONDS is answered 421; the next one is let in, and the one after starts
    a busy spell again."""

    state_lock = threading.Lock()
    busy_since = None

    def handle(self):
        cls = type(self)
        with cls.state_lock:
            now = time.monotonic()
            if cls.busy_since is None:
                cls.busy_since = now
            busy = now - cls.busy_since < BUSY_SECONDS
            if not busy:
                cls.busy_since = None
        if busy:
            self.turn_away()
        else:
            LoggingHandler.handle(self)

    def turn_away(self):
        self.respond("421 Too many users, try again later.")
        self.close_when_done()


class ClosedAWhile(BusyAWhile):
    """The same, turning the client away as ProFTPD's MaxInstances does: closed before any
    greeting."""

    def turn_away(self):
        self.close()


class RefuseAll(LoggingHandler):
    def handle(self):
        self.respond("421 Service not available, closing control connection.")
        self.close_when_done()


class HostRefused(LoggingHandler):
    def ftp_HOST(self, line):
        self.respond("504 Unknown host name.")


class AccountNeeded(LoggingHandler):
    def ftp_PASS(self, line):
        self.respond("332 Need account for login.")


class CwdRefused(LoggingHandler):
    def ftp_CWD(self, path):
        self.respond("550 No such folder.")


class CwdReplyMalformed(LoggingHandler):
    # A reply that no client can read: its code is no number.
    def ftp_CWD(self, path):
        self.push("2x0 Folder changed.\r\n")


class RetrRefused(LoggingHandler):
    def ftp_RETR(self, file):
        self.respond("550 No such file.")


class _BreakingProducer(FileProducer):
    def __init__(self, file, type):
        FileProducer.__init__(self, file, type)
        self.sent = 0

    def more(self):
        if self.sent >= BROKEN_AFTER_BYTES:
            raise RuntimeError("transfer broken off on purpose")
        data = FileProducer.more(self)[: BROKEN_AFTER_BYTES - self.sent]
        self.sent += len(data)
        return data


class _StallingProducer(FileProducer):
    def __init__(self, file, type):
        FileProducer.__init__(self, file, type)
        self.first = True

    def more(self):
        if self.first:
            self.first = False
            return FileProducer.more(self)
        stall()
        return b""


def _retr_with(handler, file, producer_class):
    # The producer must see every chunk, so the kernel's sendfile is not used.
    handler.use_sendfile = False
    fd = open(file, "rb")
    handler.push_dtp_data(producer_class(fd, "i"), isproducer=True, file=fd, cmd="RETR")


class _FloodingProducer(FileProducer):
    sent = 0

    def more(self):
        if self.sent >= FLOOD_BYTES:
            return b""
        data = FileProducer.more(self)
        if not data:
            self.file.seek(0)
            data = FileProducer.more(self)
        self.sent += len(data)
        return data


class _DrippingProducer(FileProducer):
    started = None

    def more(self):
        if self.started is None:
            self.started = time.monotonic()
            return self.file.read(DRIP_BURST_BYTES)
        if _stop.wait(DRIP_SECONDS) or time.monotonic() - self.started > STALL_SECONDS:
            return b""
        return self.file.read(1)


class _SlowProducer(FileProducer):
    """The whole file, a chunk at a time with a pause between: well above the rate floor, but
    slow enough that a run can be cut off in the middle of it."""

    def more(self):
        if _stop.wait(SLOW_PAUSE_SECONDS):
            return b""
        return self.file.read(SLOW_CHUNK_BYTES)


def _retr_through(producer_class):
    """A scenario that sends each requested file through producer_class."""

    class Retr(LoggingHandler):
        def ftp_RETR(self, file):
            _retr_with(self, file, producer_class)

    return Retr


BreakTransfer = _retr_through(_BreakingProducer)
StallData = _retr_through(_StallingProducer)
# The file requested over and over: a download without end.
Flood = _retr_through(_FloodingProducer)
# A burst of the file, then a byte now and then: never silent for long, never done.
Drip = _retr_through(_DrippingProducer)
# The file at about 128 KiB/s.
Slow = _retr_through(_SlowProducer)


class StallGreeting(LoggingHandler):
    def handle(self):
        pass


class StallCwd(LoggingHandler):
    def ftp_CWD(self, path):
        pass


class StallActive(LoggingHandler):
    """Accepts EPRT/PORT and RETR but never opens the data connection."""

    def ftp_EPRT(self, line):
        self.respond("200 EPRT command successful.")

    def ftp_PORT(self, line):
        self.respond("200 PORT command successful.")

    def ftp_RETR(self, file):
        self.respond("150 Opening data connection.")


class ActiveUnreachable(LoggingHandler):
    """A server that cannot reach the client: it takes EPRT and PORT, and in active mode never
    answers RETR, as a server does while its connection to a client behind a firewall or NAT
    waits for an answer that never comes. Passive mode works."""

    active = False

    def ftp_EPRT(self, line):
        self.active = True
        self.respond("200 EPRT command successful.")

    def ftp_PORT(self, line):
        self.active = True
        self.respond("200 PORT command successful.")

    def ftp_EPSV(self, line):
        self.active = False
        return LoggingHandler.ftp_EPSV(self, line)

    def ftp_RETR(self, file):
        if not self.active:
            return LoggingHandler.ftp_RETR(self, file)
        self.answer_active_retr()

    def answer_active_retr(self):
        pass


class ActiveRetr425(ActiveUnreachable):
    """The same server once its connection to the client has failed: 425 to RETR."""

    def answer_active_retr(self):
        self.respond("425 Can't open data connection.")


def _refusing(name, *commands):
    """A scenario that answers each of `commands` with 500, as a server that does not know it or
    has it turned off."""

    def refusal(command):
        def refuse(self, line):
            self.respond('500 Command "%s" not understood.' % command)

        return refuse

    return type(name, (LoggingHandler,), {"ftp_" + c: refusal(c) for c in commands})


# Active mode turned off; passive mode works.
ActiveRefused = _refusing("ActiveRefused", "EPRT", "PORT")
# Passive mode turned off; active mode works.
PassiveRefused = _refusing("PassiveRefused", "EPSV", "PASV")
# No data connection in either mode.
NoDataEither = _refusing("NoDataEither", "EPRT", "PORT", "EPSV", "PASV")
# Only the classic data-connection commands.
NoExtended = _refusing("NoExtended", "EPSV", "EPRT")


def _closed_port(address):
    """A port of `address` on which nothing listens (bound for a moment, then let go)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class PassivePortClosed(LoggingHandler):
    """Names a passive data port that nobody listens on, as a server behind a firewall that
    blocks its passive port range does. Active mode works."""

    def ftp_EPSV(self, line):
        port = _closed_port(self.socket.getsockname()[0])
        self.respond("229 Entering extended passive mode (|||%d|)." % port)

    def ftp_PASV(self, line):
        address = self.socket.getsockname()[0]
        port = _closed_port(address)
        self.respond(
            "227 Entering passive mode (%s,%d,%d)."
            % (address.replace(".", ","), port >> 8, port & 0xFF)
        )


class PasvForeign(NoExtended):
    # The PASV reply names another address than the server's own.
    masquerade_address = FOREIGN_ADDRESS


class ActiveForeign(LoggingHandler):
    """Before opening the real data connection, connects to the client's data port from another
    address and sends bytes that must never reach the client's file."""

    def ftp_EPRT(self, line):
        parts = line.split(line[0]) if line else []
        if len(parts) >= 4:
            try:
                intruder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                intruder.bind((FOREIGN_ADDRESS, 0))
                intruder.settimeout(5)
                intruder.connect((parts[2], int(parts[3])))
                intruder.sendall(b"INTRUDER DATA")
                self._intruder = intruder
            except OSError:
                pass
        return LoggingHandler.ftp_EPRT(self, line)

    def close(self):
        intruder = getattr(self, "_intruder", None)
        if intruder is not None:
            intruder.close()
        LoggingHandler.close(self)


class GreetingRefused(LoggingHandler):
    def handle(self):
        self.respond("554 No service for you.")
        self.close_when_done()


class LoginRefused(LoggingHandler):
    # A wrong password is refused at once, without pyftpdlib's pause.
    auth_failed_timeout = 0


class NoCompletion(LoggingHandler):
    """Sends the whole file and closes the data connection, but never reports the transfer
    complete."""

    def respond(self, resp, *args, **kwargs):
        if not resp.startswith("226"):
            LoggingHandler.respond(self, resp, *args, **kwargs)


class QuitUnanswered(LoggingHandler):
    def ftp_QUIT(self, line):
        pass


def _raw_greeting(data):
    class Raw(LoggingHandler):
        def handle(self):
            # pyftpdlib's push takes text and encodes it as UTF-8; the greetings are ASCII.
            self.push(data.decode("ascii"))

    return Raw


Oversized = _raw_greeting(b"220 " + b"A" * 100000 + b"\r\n")
EndlessMultiline = _raw_greeting(b"220-Welcome\r\n" + b"220-and more\r\n" * 20000)
GarbageCode = _raw_greeting(b"hello there, this is no reply\r\n")
BadFirstDigit = _raw_greeting(b"620 Ready.\r\n")


def main():
    root, log_dir = sys.argv[1], sys.argv[2]
    os.makedirs(log_dir, exist_ok=True)
    listening = []
    group = sys.argv[3]
    user, password, _ = servers.credentials(group)
    # The scenarios that are not probed (they refuse a first connection) listen first: once the
    # last probed one answers, they are listening too.
    rows = sorted(servers.rows(group, "fault"), key=lambda row: row.probed())
    for row in rows:
        address, base = row.address, globals()[row.options["scenario"]]
        authorizer = DummyAuthorizer()
        authorizer.add_user(user, password, root, perm="elr")
        # One class per address, so that class-level state (a refused first connection, the log)
        # belongs to that address alone.
        handler = type(base.__name__ + "At" + address.replace(".", "_"), (base,), {})
        handler.authorizer = authorizer
        handler.log_path = os.path.join(log_dir, address + ".log")
        handler.timeout = 120
        open(handler.log_path, "a").close()
        server = ThreadedFTPServer((address, 21), handler, ioloop=IOLoop())
        listening.append(server)
    threads = [
        threading.Thread(target=s.serve_forever, kwargs=dict(handle_exit=False), daemon=True)
        for s in listening
    ]
    for t in threads:
        t.start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        _stop.set()
        # Sessions still held by a stalling scenario are not waited for.
        os._exit(0)


if __name__ == "__main__":
    import logging
    import signal

    logging.basicConfig(level=logging.WARNING)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
