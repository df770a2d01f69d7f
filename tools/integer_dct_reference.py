#!/usr/bin/env python3
"""Writes the expected blocks of the fixed-point forward 8x8 DCT.

The forward matrix is built from its definition (row 0 is 8192, row k holds
round(2^14 cos((2i + 1) k pi / 16))); the row pass shifts each 32-bit sum
right by 14, the column pass by 16, and every stored value saturates to
16 bits.  Sums wrap as 32-bit words, as packed multiply-adds do.

Usage: integer_dct_reference.py > tests/kovaragl/integer_dct_reference.h
"""
import math

MATRIX = [[8192] * 8] + [[round(16384 * math.cos((2 * i + 1) * k * math.pi / 16)) for i in range(8)]
                         for k in range(1, 8)]


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def saturate(v):
    return max(-32768, min(32767, v))


def forward(block):
    t = [0] * 64
    for j in range(8):
        for n in range(8):
            t[j * 8 + n] = saturate(wrap32(sum(MATRIX[n][i] * block[j * 8 + i] for i in range(8))) >> 14)
    out = [0] * 64
    for m in range(8):
        for n in range(8):
            out[m * 8 + n] = saturate(wrap32(sum(MATRIX[m][k] * t[k * 8 + n] for k in range(8))) >> 16)
    return out


def lcg(seed):
    state = seed
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state


def random_block(seed, span):
    g = lcg(seed)
    return [next(g) % (2 * span + 1) - span for _ in range(64)]


def cases():
    yield 'flat 100', [100] * 64
    yield 'flat -37', [-37] * 64
    yield 'flat full scale', [32767] * 64
    yield 'ramp', [(r * 8 + c) * 16 - 512 for r in range(8) for c in range(8)]
    yield 'random small', random_block(1, 255)
    yield 'random medium', random_block(2, 4000)
    yield 'random full range', random_block(3, 32767)
    yield 'checkerboard extreme', [32767 if (r + c) % 2 == 0 else -32768 for r in range(8) for c in range(8)]
    # Signs that follow row 1 of the matrix drive its sums past 32 bits.
    yield 'row one extreme', [32767 if MATRIX[1][c] > 0 else -32768 for r in range(8) for c in range(8)]
    yield 'minimum', [-32768] * 64


def main():
    print('// Written by tools/integer_dct_reference.py: inputs and expected outputs')
    print('// of the fixed-point forward 8x8 DCT, evaluated exactly.')
    print('#pragma once')
    print()
    print('#include <cstdint>')
    print()
    print('struct IntegerDctReference')
    print('{')
    print('    const char *name;')
    print('    int16_t input[64];')
    print('    int16_t output[64];')
    print('};')
    print()
    print('inline constexpr IntegerDctReference kIntegerDctReference[] = {')
    for name, block in cases():
        print('    {"%s",' % name)
        print('     {%s},' % ', '.join(str(v) for v in block))
        print('     {%s}},' % ', '.join(str(v) for v in forward(block)))
    print('};')


if __name__ == '__main__':
    main()
