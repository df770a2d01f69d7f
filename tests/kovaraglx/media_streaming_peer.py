#!/usr/bin/env python3
"""Peer of media_streaming_peer_test.sh: a media-streaming client written
with Python's standard library alone, against the engine's server (the
helper media_streaming_peer.exe under Wine) on loopback sockets.

  media_streaming_peer.py FOLDER

Waits for FOLDER/ports.txt, runs the cases, creates FOLDER/stop, waits for
FOLDER/trace.txt and checks the server's trace lines.  Exit 0 when every
case agreed, 1 on a disagreement, 3 when the server never came up.
"""
import base64
import hashlib
import os
import re
import socket
import struct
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


def commands(tag, name, value):
    root = ET.Element('commands')
    ET.SubElement(root, tag, {name: value})
    body = ET.tostring(root, encoding='utf-8', xml_declaration=True)
    return struct.pack('<II', len(body), crc(body)) + body


class Peer:
    def __init__(self, tcp_port, source='127.0.0.1'):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.bind((source, 0))
        self.sock.connect(('127.0.0.1', tcp_port))
        self.buffer = b''
        self.token = None
        self.challenge = None

    def line(self, timeout=5.0):
        """One line (line feed included), b'' at the end or after the time."""
        end = time.monotonic() + timeout
        while b'\n' not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return b''
            self.sock.settimeout(left)
            try:
                piece = self.sock.recv(4096)
            except socket.timeout:
                return b''
            except OSError:
                return b''
            if not piece:
                return b''
            self.buffer += piece
        at = self.buffer.index(b'\n') + 1
        text, self.buffer = self.buffer[:at], self.buffer[at:]
        return text

    def closed(self, timeout=5.0):
        """True when the server closes the connection within the time."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                piece = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return True
            if not piece:
                return True
            self.buffer += piece
        return False

    def send(self, data):
        self.sock.sendall(data)

    def greet(self):
        greeting = self.line()
        m = re.fullmatch(rb'100 hello ([A-Za-z0-9+/]{16})\n', greeting)
        if m:
            self.token = m.group(1).decode()
            self.challenge = base64.b64decode(self.token)
        return greeting

    def response(self, password):
        return hashlib.md5(password.encode('utf-8') + self.challenge).hexdigest().upper()

    def login(self, password=PASSWORD):
        greeting = self.greet()
        if not self.token:
            return greeting
        self.send(b'pass ' + self.response(password).encode() + b'\n')
        return self.line()

    def close(self):
        self.sock.close()


def udp_socket(source='127.0.0.1'):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(0.05)
    return s


def receive(udp, timeout):
    """Server datagrams (type, sequence, payload) within the time, checked."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            data, _ = udp.recvfrom(70000)
        except socket.timeout:
            continue
        if len(data) < 24:
            continue
        kind, length, value, reserved, seq = struct.unpack('<IIIIQ', data[:24])
        payload = data[24:]
        check(length == len(payload), 'datagram length field')
        check(value == (0 if kind == 0 else crc(payload)), 'datagram CRC (type %d)' % kind)
        check(reserved == 0, 'reserved word')
        yield kind, seq, payload


def register(udp, token, udp_port, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        udp.sendto(commands('login', 'token', token), ('127.0.0.1', udp_port))
        for kind, seq, payload in receive(udp, 0.05):
            if kind == 0:
                check(seq == 0 and payload == b'', 'login acknowledgement is 24 zero bytes')
                return True
    return False


def logged_in(tcp_port, source='127.0.0.1', timeout=5.0):
    """A logged-in peer, waiting while the one-connection limit is taken."""
    end = time.monotonic() + timeout
    while True:
        peer = Peer(tcp_port, source)
        reply = peer.login()
        if reply == b'100 connected TCP.\n' or time.monotonic() > end:
            return peer, reply
        peer.close()
        time.sleep(0.1)


def wait_free(tcp_port, timeout=5.0):
    """Waits until a new connection is greeted (the limit of one is free)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        peer = Peer(tcp_port)
        greeting = peer.line()
        peer.close()
        if greeting.startswith(b'100 hello '):
            time.sleep(0.2)
            return True
        time.sleep(0.1)
    return False


def run(folder, tcp, udp_port, width, height):
    # Login and registration; only the TCP peer's host may register.
    peer, reply = logged_in(tcp)
    check(reply == b'100 connected TCP.\n', 'login answer: %r' % reply)
    stranger = udp_socket('127.0.0.2')
    for _ in range(5):
        stranger.sendto(commands('login', 'token', peer.token), ('127.0.0.1', udp_port))
    check(not list(receive(stranger, 0.4)), 'a login datagram from another host registers nothing')
    udp = udp_socket()
    check(register(udp, peer.token, udp_port), 'registration from the peer host')

    # A table index outside 0..3: its line is read and nothing changes.
    peer.send(b'update_video_dct index=9\n1 2 3\nupdate_video_dct index=0\n4 5\n')
    check(peer.line() == b'900 failed to update DCT param.\n', 'update_video_dct index=9')
    check(peer.line() == b'100 successed to update DCT param.\n', 'update_video_dct index=0')
    for line in (b'begin_sound freq=0\n', b'begin_sound ch=5\n', b'begin_sound buf=99999999\n'):
        peer.send(line)
        check(peer.line() == b'900 failed to begin sound.\n', line.decode().strip())
    # A negative scale codes at full size.
    peer.send(b'video_scale scale=-3\nbegin_video\n')
    check(peer.line() == b'100 successed to update video scale.\n', 'video_scale reply')
    check(peer.line() == b'100 successed to begin video.\n', 'begin_video reply')
    size = None
    for kind, seq, payload in receive(udp, 5.0):
        if kind == 2 and len(payload) >= 24:
            size = struct.unpack('<II', payload[:8])
            break
    check(size == (width, height), 'video at full size: %r' % (size,))
    peer.send(b'end_video\n')
    check(peer.line() == b'100 successed to end video.\n', 'end_video reply')
    # A request bitmap above 1 MiB closes the connection.
    peer.send(b'frame_rate bytes=100 duration=50 req_iblock=2097152\n')
    check(peer.closed(), 'req_iblock of 2 MiB closes the connection')
    peer.close()
    udp.close()

    # The limit of one connection.
    first, reply = logged_in(tcp)
    check(reply == b'100 connected TCP.\n', 'login before the limit test')
    second = Peer(tcp)
    check(second.line() == b'999 bye\n', 'a second client gets 999 bye')
    check(second.closed(), 'and is closed')
    second.close()
    first.close()
    check(wait_free(tcp), 'the limit frees after a close')

    # A silent client is dropped after the login wait, without a reply.
    silent = Peer(tcp)
    check(silent.greet().startswith(b'100 hello '), 'silent client greeted')
    start = time.monotonic()
    check(silent.closed(5.0), 'silent client dropped')
    check(time.monotonic() - start >= 0.4, 'silent client kept for the login wait')
    check(silent.buffer == b'', 'no reply to a silent client')
    silent.close()

    # Failures from 127.0.0.2: four, a good login clears them, five more
    # refuse the sixth connection.
    count = [0]

    def fail():
        count[0] += 1
        bad = Peer(tcp, '127.0.0.2')
        answer = bad.login('wrong')
        check(answer == b'900 error\n', 'wrong password %d gets 900 error: %r' % (count[0], answer))
        check(bad.closed(), 'and is closed')
        bad.close()
        wait_free(tcp)

    # The silent client above counted nothing either.
    for _ in range(4):
        fail()
    good, reply = logged_in(tcp, '127.0.0.2')
    check(reply == b'100 connected TCP.\n', 'a good login before the fifth failure')
    good.close()
    wait_free(tcp)
    for _ in range(4):
        fail()
    probe = Peer(tcp, '127.0.0.2')
    check(probe.line().startswith(b'100 hello '), 'four failures after a good login do not refuse')
    probe.close()
    wait_free(tcp)
    fail()
    refused = Peer(tcp, '127.0.0.2')
    check(refused.line() == b'999 bye\n', 'the sixth connection after five failures gets 999 bye')
    refused.close()
    # Another address is not refused.
    other = Peer(tcp)
    check(other.line().startswith(b'100 hello '), 'another address is still greeted')
    other.close()


def main():
    folder = sys.argv[1]
    ports = os.path.join(folder, 'ports.txt')
    end = time.monotonic() + 120
    while not os.path.exists(ports):
        if time.monotonic() > end:
            print('FAILED: the server never wrote its ports')
            return 3
        time.sleep(0.1)
    with open(ports) as f:
        tcp, udp_port, width, height, empty = (int(v) for v in f.read().split())
    check(empty == 1, 'Start without a password is refused')
    try:
        run(folder, tcp, udp_port, width, height)
    except Exception as e:  # a broken case is a failure, not a hang
        check(False, 'exception %r' % e)
    open(os.path.join(folder, 'stop'), 'w').close()
    trace_path = os.path.join(folder, 'trace.txt')
    end = time.monotonic() + 60
    while not os.path.exists(trace_path) and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(0.2)
    trace = open(trace_path, encoding='latin-1').read() if os.path.exists(trace_path) else ''
    for line in ('KGLMediaStreamingServer: deny connect 127.0.0.2.\n',
                 'KGLMediaStreamingServer: connect client 127.0.0.1.\n',
                 'KGLMediaStreamingServer: too many connection 127.0.0.1.\n'):
        check(line in trace, 'trace line %r' % line.strip())
    print('%d failure(s)' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
