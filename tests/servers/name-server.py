"""A name server of the tests' own: answers A and AAAA questions over UDP from the names it is
given, says that every other name does not exist, and never answers the names it is told to keep
silent on (a name server that has gone quiet, for the look-up's time bound).

Usage: /usr/bin/python3 name-server.py ADDRESS LOG [NAME=ADDRESS[,ADDRESS...]]... [--silent NAME]...

Listens on ADDRESS, port 53 (root only). Each question is appended to LOG as "NAME TYPE" (TYPE is
the number, 1 for A, 28 for AAAA) before it is answered, so a test can tell that the silent name
was asked for. The addresses of a name are answered in the order given: a name of several
addresses is a round-robin name seen at one moment. Prints "listening" once it takes questions,
then runs until it is terminated.
"""

import ipaddress
import socket
import struct
import sys

TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1
NO_ERROR = 0
FORMAT_ERROR = 1
NAME_ERROR = 3
TTL_SECONDS = 5


def read_question(message):
    """(name, type, class, end of the question) of a query, or None if it is not one."""
    if len(message) < 12:
        return None
    flags, questions = struct.unpack("!H H", message[2:6])
    if flags & 0x8000 or questions != 1:
        return None
    labels = []
    at = 12
    while True:
        if at >= len(message):
            return None
        length = message[at]
        at += 1
        if length == 0:
            break
        # A question carries no compression pointers; anything else is malformed.
        if length > 63 or at + length > len(message):
            return None
        labels.append(message[at:at + length].decode("ascii", "replace").lower())
        at += length
    if at + 4 > len(message):
        return None
    qtype, qclass = struct.unpack("!H H", message[at:at + 4])
    return ".".join(labels), qtype, qclass, at + 4


def answer(message, question, records):
    name, qtype, qclass, end = question
    addresses = records.get(name)
    code = NAME_ERROR if addresses is None else NO_ERROR
    wanted = []
    if addresses is not None and qclass == CLASS_IN:
        family = {TYPE_A: 4, TYPE_AAAA: 6}.get(qtype)
        wanted = [a for a in addresses if a.version == family]
    # Response, authoritative, recursion desired copied, recursion available.
    flags = 0x8000 | 0x0400 | (struct.unpack("!H", message[2:4])[0] & 0x0100) | 0x0080 | code
    reply = bytearray(message[:2] + struct.pack("!H H H H H", flags, 1, len(wanted), 0, 0))
    reply += message[12:end]
    for address in wanted:
        # The name is a pointer to the question's (offset 12).
        reply += struct.pack("!H H H I H", 0xC00C, qtype, CLASS_IN, TTL_SECONDS,
                             len(address.packed))
        reply += address.packed
    return bytes(reply)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    listen, log_path = argv[1], argv[2]
    records = {}
    silent = set()
    rest = argv[3:]
    while rest:
        word = rest.pop(0)
        if word == "--silent" and rest:
            silent.add(rest.pop(0).lower().rstrip("."))
        elif "=" in word:
            name, addresses = word.split("=", 1)
            records[name.lower().rstrip(".")] = [
                ipaddress.ip_address(a) for a in addresses.split(",") if a
            ]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((listen, 53))
    print("listening", flush=True)
    with open(log_path, "a", encoding="ascii", buffering=1) as log:
        while True:
            message, peer = server.recvfrom(4096)
            question = read_question(message)
            if question is None:
                if len(message) >= 12:
                    flags = 0x8000 | FORMAT_ERROR
                    server.sendto(message[:2] + struct.pack("!H", flags) + bytes(8), peer)
                continue
            log.write(f"{question[0]} {question[1]}\n")
            if question[0] in silent:
                continue
            server.sendto(answer(message, question, records), peer)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
