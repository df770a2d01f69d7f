"""Independent computation of the previous generation's QDI encoder: the
quantisation tables at a scale (both transforms) and a brute-force motion
search over frame pairs, compared with what qdi_coding_peer_dump.exe wrote.
    qdi_coding_peer.py FOLDER
Prints one line per disagreement and exits 1 when there is any."""
import sys

import numpy as np

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,
          7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
          39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
INVERSE = [0] * 64
for n, position in enumerate(ZIGZAG):
    INVERSE[position] = n
f32 = np.float32


def step(weight):
    """The step of a single-precision weight and whether 1/weight lies
    within 1e-4 of a half (where rounding may go either way)."""
    if weight <= f32(0.0001):
        return 256, False
    r = float(f32(1) / weight)
    near_half = abs(r - np.floor(r) - 0.5) < 1e-4
    return int(min(256, max(1, np.rint(r)))), near_half


def tables(low, mid, high, v, lapped):
    out, unsure = [], []
    for t in range(2):
        x = float(f32(low[t])) * float(f32(v))
        y = float(f32(mid[t])) * float(f32(v))
        z = float(f32(high[t])) * float(f32(v))
        steps, skip = [], []
        for k in range(64):
            a, b = k >> 3, k & 7
            d = a + b
            if d == 0:
                w = x
            elif d <= 6:
                w = (x + (y - x) * (d / 6.0) ** 0.7) * (a * a + b * b) / float(d * d)
            else:
                w = (y + (z - y) * d / 8.0) * (a * a + b * b) / float(d * d)
            u, near = step(f32(w))
            steps.append(u)
            skip.append(near)
        if lapped:
            for row in range(1, 8, 2):
                for col in range(8):
                    n = INVERSE[row * 8 + col]
                    factor = f32(1.75) if col & 1 else f32(1.4)
                    u, near = step((f32(1) / f32(steps[n])) * factor)
                    steps[n] = u
                    skip[n] = skip[n] or near
        out.append([u - 1 for u in steps])
        unsure.append(skip)
    return out, unsure


def check_tables(folder):
    failures = 0
    params = {}
    for line in open(f"{folder}/tables.txt"):
        words = line.split()
        if words[0] == "params":
            p = [float(w) for w in words[2:]]
            params[int(words[1])] = ((p[0], p[1]), (p[2], p[3]), (p[4], p[5]))
            continue
        p, v, lapped, t = int(words[1]), float(words[2]), int(words[3]), int(words[4])
        got = [int(w) for w in words[5:]]
        want, unsure = tables(*params[p], v, lapped != 0)
        for k in range(64):
            if not unsure[t][k] and got[k] != want[t][k]:
                print(f"table params {p} v {v} lapped {lapped} table {t} entry {k}: {got[k]} != {want[t][k]}")
                failures += 1
    return failures


def load(path):
    return np.fromfile(path, dtype=np.uint8).reshape(48, 64, 3).astype(np.int64)


def predict(ref, x, y, hx, hy):
    bx, by = x + (hx >> 1), y + (hy >> 1)
    a = ref[by:by + 16, bx:bx + 16]
    right = ref[by:by + 16, bx + 1:bx + 17] if hx & 1 else a
    if not hy & 1:
        return (a + right) >> 1
    c = ref[by + 1:by + 17, bx:bx + 16]
    d = ref[by + 1:by + 17, bx + 1:bx + 17] if hx & 1 else c
    if hx & 1:
        return (((a + right) >> 1) + ((c + d) >> 1)) >> 1
    return (a + c) >> 1


def measure(block, prediction):
    diff = block - prediction
    sad = int(np.abs(diff).sum())
    n = 256.0
    error = sum(float((diff[:, :, k] ** 2).sum()) - float(diff[:, :, k].sum()) ** 2 / n for k in range(3))
    return sad, error


def analyse(cur, ref):
    """Modes, absolute half-pixel vectors, the halved difference image and
    the peak step, by step 2's order and tie rules."""
    out = cur.copy()
    modes, vectors, peak = [], [], -1
    for r in range(3):
        for c in range(4):
            x, y = 16 * c, 16 * r
            block = cur[y:y + 16, x:x + 16]
            inside = lambda dx, dy: x + dx >= 0 and y + dy >= 0 and x + dx + 16 <= 64 and y + dy + 16 <= 48
            zero = measure(block, predict(ref, x, y, 0, 0))
            best, vx, vy = zero[0], 0, 0
            for dy in range(-17, 18, 2):
                for dx in range(-17, 18, 2):
                    if inside(dx, dy):
                        sad = measure(block, predict(ref, x, y, 2 * dx, 2 * dy))[0]
                        if sad < best:
                            best, vx, vy = sad, dx, dy
            if (vx, vy) != (0, 0) and measure(block, predict(ref, x, y, 2 * vx, 2 * vy))[1] > zero[1]:
                best, vx, vy = zero[0], 0, 0
            neighbour, nx, ny = None, 0, 0
            for ox, oy in ((-1, -1), (0, -1), (1, -1), (-1, 0), (1, 0), (-1, 1), (0, 1), (1, 1)):
                if inside(vx + ox, vy + oy):
                    sad = measure(block, predict(ref, x, y, 2 * (vx + ox), 2 * (vy + oy)))[0]
                    if neighbour is None or sad < neighbour:
                        neighbour, nx, ny = sad, ox, oy
            hx, hy = 2 * vx, 2 * vy
            if neighbour is not None and 4 * neighbour < 5 * best:
                hx, hy = hx + nx, hy + ny
            hx, hy = max(-127, min(127, hx)), max(-127, min(127, hy))
            prediction = predict(ref, x, y, hx, hy)
            error = measure(block, prediction)[1]
            activity = sum(float((block[:, :, k] ** 2).sum()) - float(block[:, :, k].sum()) ** 2 / 256.0
                           for k in range(3))
            mode = 1 if error <= 0x180000 and (error < activity or error <= 0xC0000) else 0
            modes.append(mode)
            vectors.append((hx, hy))
            if mode == 0:
                out[y:y + 16, x:x + 16] = block >> 1
                continue
            d = np.fix((block - prediction) / 2.0).astype(np.int64)
            out[y:y + 16, x:x + 16] = d & 0xFF
            peak = max(peak, int(np.abs(np.diff(d, axis=1)).max()))
    return modes, vectors, out, (peak if peak >= 0 else 2 ** 31 - 1)


def check_motion(folder, name):
    failures = 0
    cur, ref = load(f"{folder}/{name}.cur"), load(f"{folder}/{name}.ref")
    got = np.fromfile(f"{folder}/{name}.diff", dtype=np.uint8).reshape(48, 64, 3)
    modes, vectors, want, peak = analyse(cur, ref)
    lines = open(f"{folder}/{name}.motion").read().split("\n")
    got_peak = int(lines[0].split()[1])
    coded = np.array([[int(w) for w in line.split()[3:7]] for line in lines[1:] if line], dtype=np.int64)
    got_modes = [int(line.split()[2]) for line in lines[1:] if line]
    # The vectors as the decoder accumulates them: down, then along.
    grid = coded.reshape(3, 4, 4)
    grid = np.cumsum(grid, axis=0)
    grid = np.cumsum(grid, axis=1)
    grid = ((grid + 128) & 0xFF) - 128
    for b in range(12):
        r, c = divmod(b, 4)
        if got_modes[b] != modes[b] or tuple(grid[r, c, :2]) != vectors[b] or any(grid[r, c, 2:]):
            print(f"{name} block {b}: mode {got_modes[b]} vector {tuple(grid[r, c])}, "
                  f"expected mode {modes[b]} vector {vectors[b]}")
            failures += 1
    if got_peak != peak:
        print(f"{name}: peak step {got_peak} != {peak}")
        failures += 1
    if not np.array_equal(got.astype(np.int64), want):
        print(f"{name}: {int((got.astype(np.int64) != want).sum())} bytes of the difference image differ")
        failures += 1
    return failures


def main():
    folder = sys.argv[1]
    failures = check_tables(folder)
    for name in ("shift_3_-5", "shift_-7_2", "shift_half"):
        failures += check_motion(folder, name)
    print("agreed" if failures == 0 else f"{failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
