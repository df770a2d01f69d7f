#!/usr/bin/env python3
"""Peer of media_streaming_client_peer_test.sh: a media-streaming server
written with Python's standard library alone, against the engine's client
(the helper media_streaming_client_peer.exe under Wine) on loopback sockets.

  media_streaming_client_peer.py SOURCE_DIR BUILD_DIR HELPER FOLDER

Binds its ports, starts the helper with them and plays four connections:
a greeting with another code (result 3), no greeting (4), a login without
the UDP acknowledgement (4), and a full session with sound, cursor and
hostile packets.  Exit 0 when everything agreed, 1 on a disagreement, 77
when the helper cannot run.
"""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
import zlib

PASSWORD = 'peer-pass'
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAILED: ' + what)


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def server(kind, seq, payload):
    return struct.pack('<IIIIQ', kind, len(payload), 0 if kind == 0 else crc(payload), 0, seq) + payload


def video(w, h, first, count, diff, q, bits=b'\x80\x00\x00\x00'):
    return struct.pack('<IIIIIB3x', w, h, first, count, diff, q) + bits


def cursor(x, flags, w, h, shape):
    return struct.pack('<iiIIiiii', x, 0, flags, 0x1234, w, h, 0, 0) + shape


def requests(datagram):
    """The (tag, attributes) children of a client datagram, or None."""
    if len(datagram) < 8:
        return None
    length, value = struct.unpack('<II', datagram[:8])
    body = datagram[8:]
    if length != len(body) or value != crc(body):
        return None
    root = ET.fromstring(body)
    if root.tag != 'commands':
        return None
    return [(child.tag, dict(child.attrib)) for child in root]


class Connection:
    def __init__(self, listener, timeout=60):
        listener.settimeout(timeout)
        self.sock, _ = listener.accept()
        self.sock.settimeout(5)
        self.buffer = b''

    def line(self, timeout=10):
        end = time.monotonic() + timeout
        while b'\n' not in self.buffer and time.monotonic() < end:
            try:
                piece = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not piece:
                break
            self.buffer += piece
        if b'\n' not in self.buffer:
            return b''
        at = self.buffer.index(b'\n') + 1
        text, self.buffer = self.buffer[:at], self.buffer[at:]
        return text

    def login(self):
        """Greets, checks the response digest; True when it is right."""
        challenge = os.urandom(12)
        token = base64.b64encode(challenge)
        self.sock.sendall(b'100 hello ' + token + b'\n')
        expected = hashlib.md5(PASSWORD.encode('utf-8') + challenge).hexdigest().upper()
        answer = self.line()
        check(answer == b'pass ' + expected.encode() + b'\n', 'the login response: %r' % answer)
        return token.decode()

    def close(self):
        self.sock.close()


def results(folder, count, timeout=120):
    path = os.path.join(folder, 'results.txt')
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    return []


def session(conn, udp, folder):
    token = conn.login()
    conn.sock.sendall(b'100 connected TCP.\n')
    # The registration comes from the client's host with the token.
    udp.settimeout(10)
    data, client = udp.recvfrom(65536)
    got = requests(data)
    check(got is not None and got[0] == ('login', {'token': token}), 'registration datagram: %r' % got)
    check(client[0] == '127.0.0.1', 'registration from the loopback host')
    udp.sendto(server(0, 0, b''), client)
    # A relative move by nothing sends nothing; the key press comes first.
    check(conn.line() == b'key_press code=65\n', 'key_press is the first line after the login')

    with open(os.path.join(folder, 'sound.bin'), 'rb') as f:
        sound = f.read()
    drain = lambda: [d for d in iter_datagrams(udp, 0.3)]
    # A sound packet twice: acknowledged twice, decoded once.
    udp.sendto(server(1, 5, sound), client)
    udp.sendto(server(1, 5, sound), client)
    acks = [requests(d) for d in drain()]
    check(acks.count([('sent_sound', {'id': '5'})]) == 2, 'two acknowledgements of packet 5: %r' % acks)
    udp.sendto(server(1, 6, sound), client)
    # Hostile packets: a cut sound payload (acknowledged, not decoded), a
    # 65 535-pixel picture, an unknown quantiser shift, cut cursors.
    udp.sendto(server(1, 7, sound[:40]), client)
    udp.sendto(server(2, 1, video(65535, 65535, 0, 1, 0, 0)), client)
    udp.sendto(server(2, 1, video(64, 32, 0, 1, 0, 3)), client)
    udp.sendto(server(3, 1, cursor(0, 3, 8, 8, b'\x10' * (8 * 8 * 4 - 1))), client)
    udp.sendto(server(3, 1, cursor(0, 1, 0, 0, b'')[:28]), client)
    # Cursors: number 10 is taken, then 9 is dropped, 10 again taken.
    udp.sendto(server(3, 10, cursor(5, 3, 4, 4, b'\x20' * 64)), client)
    time.sleep(0.05)
    udp.sendto(server(3, 9, cursor(6, 1, 0, 0, b'')), client)
    time.sleep(0.05)
    udp.sendto(server(3, 10, cursor(7, 1, 0, 0, b'')), client)
    # A flood of difference frames.
    for frame in range(100, 3100):
        udp.sendto(server(2, frame, video(64, 32, 0, 1, 1, 0)), client)
    drain()
    time.sleep(0.3)
    conn.close()


def iter_datagrams(udp, timeout):
    udp.settimeout(0.05)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            data, _ = udp.recvfrom(65536)
        except socket.timeout:
            continue
        yield data


def main():
    src, build, helper, folder = sys.argv[1:5]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(5)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(('127.0.0.1', 0))
    tcp_port, udp_port = listener.getsockname()[1], udp.getsockname()[1]
    process = subprocess.Popen(['bash', os.path.join(src, 'cmake', 'wine-run.sh'), build, helper, 'Z:' + folder,
                                str(tcp_port), str(udp_port)])
    try:
        # 1: another code in the greeting.
        conn = Connection(listener)
        conn.sock.sendall(b'500 hello there\n')
        check(results(folder, 1)[:1] == ['connect 3'], 'greeting code 500 gives 3')
        conn.close()
        # 2: no greeting within the limit.
        conn = Connection(listener)
        check(results(folder, 2)[1:2] == ['connect 4'], 'no greeting gives 4')
        conn.close()
        # 3: logged in, but the registration is never acknowledged.
        conn = Connection(listener)
        conn.login()
        conn.sock.sendall(b'100 connected TCP.\n')
        check(results(folder, 3)[2:3] == ['connect 4'], 'no type 0 datagram gives 4')
        conn.close()
        iter_list = list(iter_datagrams(udp, 0.2))  # the unanswered registrations
        check(all(requests(d) is not None for d in iter_list), 'registration datagrams are well formed')
        # 4: a full session.
        conn = Connection(listener)
        session(conn, udp, folder)
        lines = results(folder, 8)
        check(lines[3:4] == ['connect 0'], 'the full session connects: %r' % lines)
        check('disconnected 1' in lines, 'the client saw the server close')
        check('sounds 2' in lines, 'two sound packets decoded (the duplicate and the cut one not): %r' % lines)
        check('cursors 2' in lines, 'two cursor packets reported (the older and the cut ones not): %r' % lines)
        pending = [int(l.split()[1]) for l in lines if l.startswith('pending ')]
        check(pending and pending[0] <= 1024, 'pending video packets within the cap: %r' % pending)
    except Exception as e:  # a broken case is a failure, not a hang
        check(False, 'exception %r' % e)
    try:
        rc = process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        rc = 1
    if rc == 77:
        return 77
    check(rc == 0, 'the helper exited with %d' % rc)
    print('%d failure(s)' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
