#!/usr/bin/env python3
"""Writes the expected output of the corpus's numeric programs.

Each function below does the arithmetic of one program of
tests/velnor/corpus/ in Python, with the language's integer kinds wrapping
at their width and Numbers printed as the engine writes them (up to nine
fraction digits, rounded half to even on the exact binary value, trailing
zeros dropped, a whole value keeping its point).  Run it from anywhere;
it rewrites the .out files beside the programs.
"""
import os
from decimal import Decimal, ROUND_HALF_EVEN

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'velnor', 'corpus')


def wrap(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def int32(v):
    return wrap(v, 32)


def int64(v):
    return wrap(v, 64)


def div(a, b):
    # Integer division truncates toward zero; the remainder takes the
    # dividend's sign.
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def rem(a, b):
    return a - div(a, b) * b


def number(x):
    """The text of a Number between 1e-4 and 1e10 (the programs stay there)."""
    assert x == 0 or 1e-4 <= abs(x) < 1e10
    text = str(Decimal(x).quantize(Decimal('1e-9'), rounding=ROUND_HALF_EVEN))
    text = text.rstrip('0')
    return text


def loops_nested():
    out = []
    total = 0
    for i in range(10):
        if i % 3 == 0:
            continue
        for j in range(i + 1):
            total = int64(total + i * j)
    out.append(total)
    count = 0
    for a in range(1, 21):
        for b in range(a, 21):
            if a * b > 60:
                break
            count += 1
    out.append(count)
    n, steps = 27, 0
    while True:
        n = n // 2 if n % 2 == 0 else 3 * n + 1
        steps += 1
        if n == 1:
            break
    out.append(steps)
    return out


def recursion_factorial():
    out = []
    for n in range(23):
        f = 1
        for k in range(2, n + 1):
            f = int64(f * k)
        out.append('%d! = %d' % (n, f))
    return out


def recursion_fibonacci():
    def fib(n):
        a, b = 0, 1
        for _ in range(n):
            a, b = b, int32(a + b)
        return a
    out = [fib(n) for n in range(0, 21, 4)]
    a, b = 0, 1
    for _ in range(90):
        a, b = b, int64(a + b)
    out.append(a)
    return out


def recursion_ackermann():
    def ack(m, n):
        if m == 0:
            return n + 1
        if n == 0:
            return ack(m - 1, 1)
        return ack(m - 1, ack(m, n - 1))
    return [''.join('%d ' % ack(m, n) for n in range(4)) for m in range(4)]


def recursion_mutual():
    even = lambda n: n % 2 == 0
    text = lambda b: 'true' if b else 'false'
    return ['%s %s %s %s' % (text(even(10)), text(not even(10)), text(even(7)), text(not even(7))),
            sum(1 for i in range(50) if not even(i))]


def integers_wrap():
    return [
        int32(2147483647 + 1),
        int32(-2147483648 - 1),
        int64(9223372036854775807 + 1),
        wrap(127 + 1, 8),
        wrap(32767 + 2, 16),
        int32(65536 * 65536),
        int64(3037000500 * 3037000500),
        '%d %d %d' % (div(-7, 2), rem(-7, 2), div(7, -2)),
        '%d %d %d' % (1 << 10, 1024 >> 3, -16 >> 2),
        '%d %d %d %d' % (5 & 3, 5 | 3, 5 ^ 3, ~5),
    ]


def numbers_forms():
    x = 1.0
    for _ in range(5):
        x = x * 1.5
    values = [7.0 / 2, 1.5 + 2.25, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 10.0 * 10, 123456.75, 0.5, 1.0 / 8, x, 3 + 0.5]
    return [number(v) for v in values]


def numbers_mixed():
    i = 7
    # "double d = 2" keeps the integer form (a Number assigned an integer
    # takes the integer form), so i / d divides integers.
    d = 2
    def to_int(x):
        # A Number assigned to an int is rounded to nearest, ties to even.
        return int(Decimal(x).quantize(Decimal(1), rounding=ROUND_HALF_EVEN))
    return ['%d %d' % (div(i, 2), div(i, d)), number(i * 1.5), int64(1000000000 * 3), number(0.25 * 4),
            '%d %s' % (rem(10, 4), number(2.5 * 2.5)), '%d %d %d' % (to_int(2.5), to_int(3.5), to_int(-2.5))]


def integers_char():
    return [(ord('A') + 2) & 0xFFFF, (65535 + 1) & 0xFFFF, ord('z') - ord('a')]


def loops_primes():
    limit = 200
    composite = [False] * (limit + 1)
    count = total = 0
    for p in range(2, limit + 1):
        if composite[p]:
            continue
        count += 1
        total += p
        for m in range(p * p, limit + 1, p):
            composite[m] = True
    return ['%d %d' % (count, total)]


def gcd_lcm():
    def gcd(a, b):
        while b != 0:
            a, b = b, rem(a, b)
        return a
    l = 1
    for k in range(1, 31):
        l = int64(div(l, gcd(l, k)) * k)
    return ['%d %d %d' % (gcd(1071, 462), gcd(17, 5), gcd(0, 9)), l]


def recursion_hanoi():
    out = []
    moves = [0]
    def hanoi(n, a, b, c):
        if n == 0:
            return
        hanoi(n - 1, a, c, b)
        moves[0] += 1
        if moves[0] <= 3:
            out.append('move %d %s->%s' % (n, a, b))
        hanoi(n - 1, c, b, a)
    hanoi(10, 'A', 'C', 'B')
    out.append(moves[0])
    return out


PROGRAMS = [loops_nested, recursion_factorial, recursion_fibonacci, recursion_ackermann, recursion_mutual,
            integers_wrap, numbers_forms, numbers_mixed, integers_char, loops_primes, gcd_lcm, recursion_hanoi]


def main():
    for program in PROGRAMS:
        lines = program()
        path = os.path.join(CORPUS, program.__name__ + '.out')
        with open(path, 'w', encoding='utf-8', newline='\n') as f:
            for line in lines:
                f.write('%s\n' % line)


if __name__ == '__main__':
    main()
