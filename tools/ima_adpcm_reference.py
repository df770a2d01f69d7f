"""The IMA ADPCM reference algorithm (sums of shifted steps), block by block,
as the fixture scripts decode the wave format's blocks with it."""
import struct

STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80,
         88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598,
         658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
         3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289,
         16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767]
INDEX = [-1, -1, -1, -1, 2, 4, 6, 8] * 2


def decode(data, channels, block):
    """The interleaved 16-bit samples of the whole blocks of the data."""
    out = []
    for b in range(0, len(data) - block + 1, block):
        state = [list(struct.unpack('<hB', data[b + 4 * c:b + 4 * c + 3])) for c in range(channels)]
        out += [s[0] for s in state]
        runs = [[] for _ in range(channels)]
        for at in range(b + 4 * channels, b + block, 4 * channels):
            for c in range(channels):
                for byte in data[at + 4 * c:at + 4 * c + 4]:
                    for code in (byte & 15, byte >> 4):
                        step = STEPS[state[c][1]]
                        diff = step >> 3
                        if code & 1:
                            diff += step >> 2
                        if code & 2:
                            diff += step >> 1
                        if code & 4:
                            diff += step
                        state[c][0] = max(-32768, min(32767, state[c][0] - diff if code & 8 else state[c][0] + diff))
                        state[c][1] = max(0, min(88, state[c][1] + INDEX[code]))
                        runs[c].append(state[c][0])
        out += [runs[c][i] for i in range(len(runs[0])) for c in range(channels)]
    return out
