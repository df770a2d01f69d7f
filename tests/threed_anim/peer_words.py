"""Reading the peer dumps' numbers: each double is written as the sixteen
hex digits of its bits, so the peers compare exact values, not decimal
renderings.  Shared by the bone-space and spring-physics peers."""
import struct

import numpy as np


def decode(word):
    return struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0]


class Reader:
    def __init__(self, words):
        self.words = words
        self.at = 0

    def take(self, n=1):
        values = [decode(w) for w in self.words[self.at:self.at + n]]
        self.at += n
        return values

    def scalar(self):
        return self.take()[0]

    def vector(self):
        return np.array(self.take(3))

    def matrix(self):
        return np.array(self.take(9)).reshape(3, 3)
