#!/usr/bin/env python3
"""Writes the expected output of the corpus's numeric programs.

Each function below does the arithmetic of one program of
tests/velnor/corpus/ in Python, with the language's integer kinds wrapping
at their width and Numbers printed as the engine writes them (up to nine
fraction digits, rounded half to even on the exact binary value, trailing
zeros dropped, a whole value keeping its point).  Run it from anywhere;
it rewrites the .out files beside the programs.

The programs named console_* print through Console.printf; their lines
follow the printf engine: %d, %o and %X as integers (a '0' flag and a width
filling the digits with zeros, a width alone padding with spaces), %e, %f
and %g as set_number gives with the precision, %s as the text.  A line
given as bytes is written as it stands (a line written in another encoding).
"""
import math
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


def set_number(x, precision=0):
    """The engine's real-number text: n fraction digits (the precision, or
    nine without trailing zeros), the value rounded by adding one half to
    its scaled magnitude; outside 1e-4 to 1e10 (precision 0) the exponent
    form with up to twelve digits."""
    if math.isnan(x):
        return 'NAN'
    if math.isinf(x):
        return '-INF' if x < 0 else 'INF'
    sign = '-' if x < 0 else ''
    value = -x if x < 0 else x
    n = precision if precision > 0 else 9
    exponent = None
    if precision <= 0 and value != 0:
        e = math.floor(math.log10(value))
        if e > 9 or e < -4:
            # The programs keep to exponents whose powers of ten are exact.
            assert abs(e) <= 22
            value = value / 10.0 ** e if e > 0 else value * 10.0 ** -e
            exponent, n = e, 12
    scale = 10 ** n
    scaled = value * scale
    # A result this close to a half would depend on the last bit; the
    # programs print none.
    assert abs(scaled - math.floor(scaled) - 0.5) > 1e-6 or scaled == math.floor(scaled) + 0.5, x
    integer = int(scaled + 0.5) // scale
    fraction = int((value - integer) * scale + 0.5)
    if fraction >= scale:
        fraction -= scale
        integer += 1
    digits = ('%0*d' % (n, fraction)) if n > 0 else ''
    if precision <= 0:
        digits = digits.rstrip('0')
    text = '%s%d.%s' % (sign, integer, digits)
    if exponent is not None:
        text += 'E%s%d' % ('+' if exponent >= 0 else '-', abs(exponent))
    return text


def field(text, width):
    return text.rjust(width)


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


def console_integers():
    total = sum(i * i for i in range(1, 101))
    out = [
        '%d %d %d' % (0, 42, -42),
        '[%6d][%06d][-%05d]' % (1234, 1234, 1234),
        '%o %X %X %04X' % (64, 255, 48879, 10),
        '%c%c%c %d%%' % (86, 78, 33, 100),
        '%d %d %X' % (int32(2147483647 + 1), 9223372036854775807, (-1) & 0xFFFFFFFFFFFFFFFF),
        'sum=%d mean=%d' % (total, div(total, 100)),
    ]
    out += ['%3d%5d%7d' % (k, k * k, k * k * k) for k in range(1, 5)]
    return out


def console_numbers():
    out = [' '.join(set_number(v) for v in (7.0 / 2, 0.1 + 0.2, 1.0 / 3, 2.0)),
           '[%s][%s][%s][%s]' % (set_number(3.14159, 2), field(set_number(2.5, 3), 8), set_number(-0.25, 1),
                                 set_number(1.0 / 7, 4))]
    h = 0.0
    for k in range(1, 11):
        h += 1.0 / k
        out.append('H(%d) = %s' % (k, set_number(h, 6)))
    out.append('%s %s %s' % (set_number(2.0 ** 40), set_number(1500000000000.0), set_number(float('nan'))))
    out.append('3 %s' % set_number(1.25))
    return out


def console_texts():
    out = ['こんにちは、世界！']
    out += ['りんご が %d 個' % n for n in range(1, 4)]
    out.append(chr(0x3042) + chr(0x3044) + chr(0x3046))
    word = '日本語の文章'
    out.append('%d %s %s' % (len(word), word[0:3], word[4:]))
    out.append('utf-8')
    out.append('shift_jis あいう漢字'.encode('shift_jis'))
    out.append('a1あ|%s|end' % set_number(2.5))
    return out


def console_math_table():
    out = ['%s %s' % (set_number(math.pi, 10), set_number(math.e, 10))]
    for i in range(1, 9):
        x = i * 0.5
        out.append(' '.join([field(set_number(x, 1), 4)] + [
            field(set_number(v, 6), 9) for v in (math.sqrt(x), math.log(x), math.sin(x), math.atan2(x, 1.0))]))
    # Math.round rounds half to even, as Python's round does.
    out.append('%d %d %d %d' % (round(2.5), round(3.5), round(-2.5), round(7.49)))
    out.append(' '.join(set_number(v) for v in (math.floor(-2.5), float(round(2.5)), 2.0 ** 10, abs(-0.0))))
    out.append(' '.join(set_number(v) for v in (7.0, 3.0, math.log10(1000))))
    return out


def console_snapshot():
    graph = {'name': 'ベルノール', 'count': 3, 'ratio': 0.75, 'list': [10, 20, 30]}
    copy = {k: (list(v) if isinstance(v, list) else v) for k, v in graph.items()}
    out = ['%s %d %s' % (copy['name'], copy['count'], set_number(copy['ratio'])),
           '%d %d %d' % (len(copy['list']), sum(copy['list']), len(copy))]
    copy['list'].append(40)
    out.append('%d %d' % (len(copy['list']), len(graph['list'])))
    out.append('snapshot テキスト')
    return out


def streams_numbers():
    # The bytes the program writes, then each reader over them, as struct
    # packs and unpacks them little-endian.
    import struct
    data = (struct.pack('<i', 0x01020304) * 2 + struct.pack('<h', -1) * 3 + struct.pack('<B', 200) * 2 +
            struct.pack('<f', 0.1) + struct.pack('<q', -2) + struct.pack('<d', 1.5) + struct.pack('<?', True))
    at = [0]

    def take(form):
        size = struct.calcsize(form)
        value, = struct.unpack_from(form, data, at[0])
        at[0] += size
        return value

    out = [' '.join(str(take('<B')) for _ in range(4)), str(take('<i'))]
    out.append('%d %d %d' % (take('<h'), take('<H'), take('<H')))
    out.append('%d %d' % (take('<b'), take('<B')))
    out.append(number(take('<f')))
    out.append(str(take('<q')))
    out.append(number(take('<d')))
    out.append('true' if take('<?') else 'false')
    out.append('-1 0')
    return out


def checksums():
    import hashlib
    import zlib
    digest = hashlib.md5(b'abc').digest()
    check = zlib.crc32(b'123456789')
    return ['0', check, check, check, check, hashlib.md5(b'').hexdigest().upper(),
            hashlib.md5(b'abc').hexdigest().upper(), hashlib.md5(b'abc').hexdigest().upper(),
            ''.join('%d ' % b for b in digest)]


class Randomizer:
    """The engine's linear congruential generator with its seeding and the
    reductions of quickInt and quickFloat."""

    def __init__(self, seed):
        seed &= 0xFFFFFFFF
        self.state = ((seed * 15813251 - 1550539417) ^ seed) & 0xFFFFFFFF

    def step(self):
        self.state = (self.state * 251 + 9685387) & 0xFFFFFFFF
        return self.state

    def quick_int(self, limit):
        state = self.step()
        limit &= 0xFFFFFFFF
        if limit == 0:
            return state
        if limit >= 0x1000000:
            return state % limit
        return (state >> 8) % limit

    def quick_float(self, limit):
        return (self.step() & 0xFFFFFF) * limit * 2.0 ** -24


def randomizer():
    out = []
    r = Randomizer(0)
    out.append('%d %d' % (r.quick_int(0), r.quick_int(100)))
    out.append(' '.join(str(r.quick_int(1)) for _ in range(10)))
    r = Randomizer(12345)
    for limit in (16777216, 16777215, -1):
        out.extend(str(r.quick_int(limit)) for _ in range(10))
    out.extend(number(r.quick_float(10.0)) for _ in range(10))
    for _ in range(2):
        twin = Randomizer(77)
        out.append(' '.join(str(twin.quick_int(1000)) for _ in range(5)))
        out.append(' '.join(number(twin.quick_float(3.0)) for _ in range(3)))
    r = Randomizer(5)
    r.quick_float(0.0)
    out.append('0. %d' % r.quick_int(0))
    after = Randomizer(5)
    after.step()
    assert after.quick_int(0) == r.state
    return out


PROGRAMS = [loops_nested, recursion_factorial, recursion_fibonacci, recursion_ackermann, recursion_mutual,
            integers_wrap, numbers_forms, numbers_mixed, integers_char, loops_primes, gcd_lcm, recursion_hanoi, console_integers, console_numbers, console_texts,
            console_math_table, console_snapshot, streams_numbers, checksums, randomizer]


def main():
    for program in PROGRAMS:
        lines = program()
        path = os.path.join(CORPUS, program.__name__ + '.out')
        with open(path, 'wb') as f:
            for line in lines:
                f.write(line if isinstance(line, bytes) else ('%s' % line).encode('utf-8'))
                f.write(b'\n')


if __name__ == '__main__':
    main()
