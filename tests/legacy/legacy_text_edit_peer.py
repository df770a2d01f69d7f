#!/usr/bin/env python3
"""Host peer of the legacy text edit sprite: a re-statement in Python of its
text model, its reflow (wrap width, tab stops, line-start prohibition, line
feeds, pulling characters up) and its editing (insertion under limits in
characters or system code page bytes, deletion, undo steps that merge while
typing, undo and redo, caret keys, block indent, auto indent), run on the
cases that legacy_text_layout_peer_dump.exe wrote from the real sprite with
the box font of the UI tests (advance 8 for ASCII, 16 otherwise).

  legacy_text_edit_peer.py --layout FILE   lines and widths of random texts
  legacy_text_edit_peer.py --ops FILE      editing sequences step by step
                                           (text, selection, undo count and
                                           line lengths)
  legacy_text_edit_peer.py --classes FILE  the class of every 16-bit code
"""
import sys

NO_BREAK = ",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョ"
ACCEPT_RETURN, ACCEPT_TAB, AUTO_INDENT = 0x01, 0x02, 0x04
VK_BACK, VK_TAB, VK_PRIOR, VK_NEXT, VK_END, VK_HOME = 0x08, 0x09, 0x21, 0x22, 0x23, 0x24
VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN, VK_DELETE = 0x25, 0x26, 0x27, 0x28, 0x2E
PAGE_LINES = 8
UNDO_LIMIT = 300


def char_class(c):
    if c <= 32:
        return 0
    if c == 0x7F:
        return 2
    if c < 0x80:
        ch = chr(c)
        if ch in "\"'()<>[]{},;":
            return 1
        if ch in "!#$%&*+-./:=\\^`|~":
            return 2
        return 3
    if c == 0x3000:
        return 4
    if 0xFF11 <= c <= 0xFF5A:
        return 5
    if 0x3041 <= c <= 0x3093:
        return 6
    if 0x30A1 <= c <= 0x30F6:
        return 7
    return 4 if chr(c) in NO_BREAK else 8


def base_advance(c):
    if c < 32 and c != 9:
        return 0
    return 8 if c < 0x80 else 16


def no_break(c):
    return c != 0 and chr(c) in NO_BREAK


def cp_bytes(text):
    return len(text.encode("cp932", errors="replace"))


class Line:
    def __init__(self, chars=None):
        self.chars = chars if chars is not None else []  # [code, advance]
        self.start = 0
        self.width = 0

    def ends_lf(self):
        return bool(self.chars) and self.chars[-1][0] == 10

    def text(self):
        return "".join(chr(c) for c, _ in self.chars)


class Step:
    def __init__(self):
        self.start = self.end = 0
        self.removed = ""


class Edit:
    def __init__(self, settings):
        (self.type, self.width, self.ime, self.caret_width, self.wrap, self.tab, self.left, self.flags,
         self.limit) = settings
        self.lines = []
        self.anchor = self.caret = 0
        self.undo = []
        self.redo = []
        self.max_width = 0

    # ---- model --------------------------------------------------------
    def accepts(self, c):
        return c == 9 or c >= 32 or (c == 10 and self.type == 1 and self.flags & ACCEPT_RETURN)

    def renumber(self):
        s = 0
        for line in self.lines:
            line.start = s
            s += len(line.chars)

    def text_length(self):
        return self.lines[-1].start + len(self.lines[-1].chars) if self.lines else 0

    def text(self):
        return "".join(line.text() for line in self.lines)

    def line_of(self, pos):
        n = len(self.lines)
        if n == 0:
            return 0
        last = self.lines[-1]
        end = last.start + len(last.chars)
        if pos >= end:
            return n - 1 if pos == end and not last.ends_lf() else n
        best = 0
        for i, line in enumerate(self.lines):
            if line.start <= pos:
                best = i
        return best

    def line(self, i):
        return self.lines[i] if 0 <= i < len(self.lines) else None

    def line_start(self, i):
        line = self.line(i)
        if line is not None:
            return line.start
        return 0 if i <= 0 else self.text_length()

    def line_length(self, i):
        line = self.line(i)
        return len(line.chars) if line is not None else 0

    def x_of(self, pos):
        line = self.line(self.line_of(pos))
        if line is None:
            return 0
        return sum(a for _, a in line.chars[:min(pos - line.start, len(line.chars))])

    def advance_at(self, code, x):
        if code == 9 and self.tab > 0:
            return self.tab - x % self.tab
        return base_advance(code)

    def wrap_width(self):
        if self.wrap < 0:
            w = self.width - self.caret_width - self.left - self.ime
        elif self.wrap > 0:
            w = self.wrap
        else:
            return 0
        return max(w, 2 * self.ime)

    def reflow(self, frm):
        lines = self.lines
        if self.type != 1:
            self.renumber()
            return
        whole = frm < 0
        i = max(0, frm)
        if 0 < i < len(lines):
            cur, before = lines[i], lines[i - 1]
            if cur.chars and no_break(cur.chars[0][0]) and not before.ends_lf():
                before.chars += cur.chars
                del lines[i]
                i -= 1
        w = self.wrap_width()
        self.renumber()
        widest = 0
        while i < len(lines):
            cur = lines[i]
            x = 0
            n = len(cur.chars)
            cut = -1
            for k in range(n):
                ch = cur.chars[k]
                adv = self.advance_at(ch[0], x)
                ch[1] = adv
                if w > 0 and x + adv > w and k > 1:
                    cut = k
                    if no_break(ch[0]) and not no_break(cur.chars[k - 1][0]):
                        cut = k - 1
                        x -= cur.chars[k - 1][1]
                    break
                x += adv
                if ch[0] == 10:
                    if k + 1 < n:
                        cut = k + 1
                    break
            if cut >= 0:
                lines.insert(i + 1, Line(cur.chars[cut:]))
                cur.chars = cur.chars[:cut]
            elif not cur.ends_lf():
                while i + 1 < len(lines) and not cur.ends_lf():
                    nxt = lines[i + 1]
                    if not nxt.chars:
                        del lines[i + 1]
                        continue
                    ch = nxt.chars[0]
                    adv = self.advance_at(ch[0], x)
                    short = len(cur.chars) < 2
                    if w > 0 and x + adv > w and not short:
                        break
                    if w > 0 and not short and len(nxt.chars) > 1:
                        succ = nxt.chars[1][0]
                        succ_adv = self.advance_at(succ, x + adv)
                        if no_break(succ) and not no_break(ch[0]) and x + adv + succ_adv > w:
                            break
                    ch[1] = adv
                    cur.chars.append(nxt.chars.pop(0))
                    x += adv
                    if not nxt.chars:
                        del lines[i + 1]
            while i + 1 < len(lines) and not lines[i + 1].chars:
                del lines[i + 1]
            cur.width = x
            widest = max(widest, x)
            self.renumber()
            if cur.ends_lf() and not whole and cut < 0:
                break
            i += 1
        self.renumber()
        if self.wrap < 0:
            self.max_width = max([line.width for line in lines], default=0)
        else:
            self.max_width = max(self.max_width, widest)

    # ---- editing ------------------------------------------------------
    def set_selection(self, a, c):
        n = self.text_length()
        if a == 0 and c < 0:
            c = n
        else:
            a = max(0, min(a, n))
            c = max(0, min(c, n))
        self.anchor, self.caret = a, c

    def delete_selection(self, step):
        lo, hi = min(self.anchor, self.caret), max(self.anchor, self.caret)
        if step is not None:
            step.start = step.end = lo
            step.removed = self.text()[lo:hi]
        if lo == hi:
            return
        f, last = self.line_of(lo), self.line_of(hi - 1)
        first, final = self.lines[f], self.lines[last]
        s, e = lo - first.start, hi - final.start
        if f == last:
            del first.chars[s:e]
        else:
            del first.chars[s:]
            del final.chars[:e]
            del self.lines[f + 1:last]
        self.anchor = self.caret = lo
        self.reflow(f)
        self.set_selection(lo, lo)

    def insert_room(self, text):
        if self.limit > 0:
            return max(0, self.limit - self.text_length())
        if self.limit == 0:
            return -1
        b = -self.limit - cp_bytes(self.text().replace("\n", "\r\n"))
        if b <= 0:
            return 0
        used = room = 0
        for ch in text:
            used += cp_bytes(ch)
            if used > b:
                break
            room += 1
        return room

    def insert_text(self, text, step):
        self.delete_selection(step)
        self.anchor = self.caret
        pos = self.caret
        li = self.line_of(pos)
        made = False
        if li >= len(self.lines):
            line = Line()
            line.start = self.text_length()
            self.lines.append(line)
            li = len(self.lines) - 1
            made = True
        line = self.lines[li]
        room = self.insert_room(text)
        index = pos - line.start
        inserted = 0
        for ch in text:
            if room == 0:
                break
            c = ord(ch)
            if not self.accepts(c):
                continue
            line.chars.insert(index, [c, base_advance(c)])
            index += 1
            inserted += 1
            if room > 0:
                room -= 1
        if inserted == 0:
            if made:
                del self.lines[li]
            if step is not None:
                step.end = pos
            return
        self.renumber()
        end = pos + inserted
        self.anchor = self.caret = end
        self.reflow(li)
        self.set_selection(end, end)
        if step is not None:
            step.end = end

    def push_undo(self, step):
        if not step.removed and step.start == step.end:
            return
        self.redo = []
        if self.undo:
            last = self.undo[-1]
            if (last.end == step.start and last.start < last.end and step.start < step.end and not last.removed
                    and not step.removed):
                last.end = step.end
                return
        while len(self.undo) > UNDO_LIMIT:
            self.undo.pop(0)
        self.undo.append(step)

    def replace(self, text):
        step = Step()
        self.insert_text(text, step)
        self.push_undo(step)

    def clear(self):
        step = Step()
        self.delete_selection(step)
        self.push_undo(step)

    def undo_or_redo(self, source, target):
        if not source:
            return
        last = source[-1]
        self.set_selection(last.start, last.end)
        step = Step()
        self.insert_text(last.removed, step)
        source.pop()
        target.append(step)

    def set_all_text(self, text):
        self.lines = []
        self.undo, self.redo = [], []
        self.anchor = self.caret = 0
        if self.type != 1 or not self.flags & ACCEPT_RETURN:
            self.insert_text(text, None)
            return
        used = 0
        pieces = text.split("\n")
        pieces = [p + "\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
        for raw in pieces:
            piece = "".join(ch for ch in raw if self.accepts(ord(ch)))
            n = len(piece)
            if self.limit > 0:
                n = min(n, self.limit - used)
                used += n
            elif self.limit < 0:
                nbytes = k = 0
                while k < n:
                    b = cp_bytes(piece[k])
                    if used + nbytes + b > -self.limit:
                        break
                    nbytes += b
                    k += 1
                n = k
                used += nbytes
            if n > 0:
                self.lines.append(Line([[ord(ch), base_advance(ord(ch))] for ch in piece[:n]]))
            if n < len(piece):
                break
        self.reflow(-1)
        self.set_selection(0, 0)

    # ---- keys ---------------------------------------------------------
    def word_bounds(self, li, index):
        line = self.line(li)
        n = len(line.chars) if line is not None else 0
        if index < 0 or index >= n:
            return 0, index, index
        cls = char_class(line.chars[index][0])
        s, e = index, index + 1
        if cls == 1:
            return cls, s, e
        while s > 0 and char_class(line.chars[s - 1][0]) == cls:
            s -= 1
        while e < n and char_class(line.chars[e][0]) == cls:
            e += 1
        return cls, s, e

    def position_in_line(self, li, x):
        line = self.line(li)
        if line is None:
            return self.text_length()
        cx = 0
        for k, (c, adv) in enumerate(line.chars):
            if c == 10:
                return line.start + k
            if x < cx + adv:
                return line.start + k + (1 if (x - cx) * 2 > adv + 1 else 0)
            cx += adv
        return line.start + len(line.chars)

    def move_to(self, pos, extend):
        self.set_selection(self.anchor if extend else pos, pos)

    def end_position(self):
        if self.type != 1:
            return self.text_length()
        line = self.line(self.line_of(self.caret))
        if line is None:
            return self.text_length()
        return line.start + len(line.chars) - (1 if line.ends_lf() else 0)

    def block_indent(self, shift):
        lo, hi = min(self.anchor, self.caret), max(self.anchor, self.caret)
        f = self.line_of(lo)
        last = min(self.line_of(hi), len(self.lines) - 1)
        if last > f and hi == self.line_start(last):
            last -= 1
        s = self.line_start(f)
        e = self.line_start(last) + self.line_length(last)
        text = ""
        delta = 0
        for i in range(f, last + 1):
            line = self.lines[i].text()
            para = i == f or self.lines[i - 1].ends_lf()
            if para and not shift:
                text += "\t"
                delta += 1
            elif para and line and line[0] in " \t":
                line = line[1:]
                delta -= 1
            text += line
        self.set_selection(s, e)
        self.replace(text)
        self.set_selection(s, e + delta)

    def key(self, vk, shift, ctrl):
        lo, hi = min(self.anchor, self.caret), max(self.anchor, self.caret)
        n = self.text_length()
        multi = self.type == 1
        if vk == VK_BACK:
            if lo == hi and self.caret > 0:
                self.set_selection(self.caret - 1, self.caret)
            self.clear()
        elif vk == VK_DELETE:
            if lo == hi and self.anchor < n:
                self.set_selection(self.anchor, self.anchor + 1)
            self.clear()
        elif vk == VK_TAB:
            if not self.flags & ACCEPT_TAB:
                return
            if self.line_of(self.anchor) == self.line_of(self.caret):
                self.replace("\t")
            else:
                self.block_indent(shift)
        elif vk == VK_HOME:
            self.move_to(self.line_start(self.line_of(self.caret)) if multi else 0, shift)
        elif vk == VK_END:
            self.move_to(self.end_position(), shift)
        elif vk in (VK_PRIOR, VK_UP):
            if not multi:
                self.move_to(0, shift)
                return
            u = PAGE_LINES if vk == VK_PRIOR else 1
            li = self.line_of(lo)
            self.move_to(0 if li < u else self.position_in_line(li - u, self.x_of(lo)), shift)
        elif vk in (VK_NEXT, VK_DOWN):
            if not multi:
                self.move_to(n, shift)
                return
            u = PAGE_LINES if vk == VK_NEXT else 1
            li = self.line_of(hi)
            if li < len(self.lines) - u:
                self.move_to(self.position_in_line(li + u, self.x_of(hi)), shift)
            else:
                self.move_to(self.end_position(), shift)
        elif vk == VK_LEFT:
            if self.caret <= 0:
                return
            pos = self.caret - 1
            if ctrl:
                li = self.line_of(self.caret)
                start = self.line_start(li)
                k = self.caret - start
                if k > 0:
                    cls, s, e = self.word_bounds(li, k - 1)
                    while cls == 0 and s > 0:
                        cls, s, e = self.word_bounds(li, s - 1)
                    pos = start + s
            self.move_to(pos, shift)
        elif vk == VK_RIGHT:
            if self.caret >= n:
                return
            pos = self.caret + 1
            if ctrl:
                li = self.line_of(self.caret)
                start = self.line_start(li)
                _, s, e = self.word_bounds(li, self.caret - start)
                pos = max(start + e, self.caret + 1)
                nl = self.line_of(pos)
                ns = self.line_start(nl)
                cls, s, e = self.word_bounds(nl, pos - ns)
                if cls == 0 and e > pos - ns:
                    pos = ns + e
            self.move_to(min(pos, n), shift)

    def char(self, c):
        if c < 32:
            if c in (10, 13):
                self.replace("\n")
                if self.flags & AUTO_INDENT:
                    above = self.line(self.line_of(self.caret) - 1)
                    text = above.text() if above is not None else ""
                    k = 0
                    while k < len(text) and ord(text[k]) <= 32 and text[k] not in "\r\n":
                        k += 1
                    if k > 0:
                        self.replace(text[:k])
            return
        self.replace(bytes([c]).decode("cp932"))

    def ime_char(self, code):
        if code & 0xFF00:
            self.replace(bytes([code >> 8, code & 0xFF]).decode("cp932"))
        elif code >= 32:
            self.replace(bytes([code]).decode("cp932"))


def codes(field):
    return "".join(chr(int(c, 16)) for c in field.split(",")) if field else ""


def settings_of(field):
    return tuple(int(v) for v in field.split())


def check_layouts(path):
    failures = 0
    cases = 0
    for number, row in enumerate(open(path, encoding="ascii"), 1):
        settings, text, lines, max_width = row.rstrip("\n").split("|")
        edit = Edit(settings_of(settings))
        edit.set_all_text(codes(text))
        got = ";".join("%d:%d:%s" % (line.start, line.width, ",".join("%X" % c for c, _ in line.chars))
                       for line in edit.lines)
        cases += 1
        if got != lines or edit.max_width != int(max_width) or not whole(edit):
            failures += 1
            if failures <= 5:
                print("layout case %d (%s):\n  sprite %s | %s\n  peer   %s | %d" % (number, settings, lines, max_width,
                                                                                  got, edit.max_width))
    print("text edit layouts: %d cases, %d differ" % (cases, failures))
    return failures == 0


def state_of(edit):
    return "%s|%d %d %d|%s" % (",".join("%X" % ord(ch) for ch in edit.text()), edit.anchor, edit.caret,
                               len(edit.undo), ",".join(str(len(line.chars)) for line in edit.lines))


def whole(edit):
    """Line feeds end lines and nothing else; the text is the lines'."""
    return all(c != 10 for line in edit.lines for c, _ in line.chars[:-1])


def check_sequences(path):
    failures = 0
    sequences = 0
    steps = 0
    edit = None
    first = ""
    broken = False
    for number, row in enumerate(open(path, encoding="ascii"), 1):
        row = row.rstrip("\n")
        if row.startswith("S "):
            settings, text, state_text, state, lengths = row[2:].split("|")
            edit = Edit(settings_of(settings))
            edit.set_all_text(codes(text))
            first = edit.text()
            sequences += 1
            broken = False
            op = "start"
        elif row.startswith("U|"):
            _, state_text, state, lengths = row.split("|")
            if not broken and codes(state_text) != first:
                failures += 1
                print("sequence ending at line %d: undoing everything does not restore the first text" % number)
            while edit.undo:
                edit.undo_or_redo(edit.undo, edit.redo)
            op = "undo all"
        else:
            op, state_text, state, lengths = row.split("|")
            parts = op.split()
            kind = parts[0]
            if kind == "c":
                edit.char(int(parts[1]))
            elif kind == "i":
                edit.ime_char(int(parts[1]))
            elif kind == "k":
                edit.key(int(parts[1]), parts[2] == "1", parts[3] == "1")
            elif kind == "p":
                edit.replace(codes(parts[1] if len(parts) > 1 else ""))
            elif kind == "x":
                edit.clear()
            elif kind == "u":
                edit.undo_or_redo(edit.undo, edit.redo)
            elif kind == "r":
                edit.undo_or_redo(edit.redo, edit.undo)
            elif kind == "s":
                edit.set_selection(int(parts[1]), int(parts[2]))
            steps += 1
        expected = state_text + "|" + state + "|" + lengths
        got = state_of(edit)
        if not whole(edit) and not broken:
            broken = True
            failures += 1
            print("line %d after %s: the peer holds a line feed inside a line" % (number, op))
        if got != expected and not broken:
            broken = True
            failures += 1
            if failures <= 5:
                print("line %d after %s:\n  sprite %s\n  peer   %s" % (number, op, expected, got))
    print("text edit sequences: %d sequences, %d steps, %d differ" % (sequences, steps, failures))
    return failures == 0


def check_classes(path):
    values = "".join(row.strip() for row in open(path, encoding="ascii"))
    wrong = [c for c in range(65536) if c >= len(values) or int(values[c]) != char_class(c)]
    print("character classes: %d codes, %d differ%s" % (65536, len(wrong),
                                                        (" (first %X)" % wrong[0]) if wrong else ""))
    return not wrong


def main(argv):
    checks = {"--layout": check_layouts, "--ops": check_sequences, "--classes": check_classes}
    if len(argv) != 3 or argv[1] not in checks:
        print(__doc__)
        return 2
    return 0 if checks[argv[1]](argv[2]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
