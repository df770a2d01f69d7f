#!/usr/bin/env python3
"""The form style readers' records and a built page against a reading of
the same "system.inf" in Python by the readers' and the builder's rules.

    legacy_form_peer.py DIR

DIR holds what legacy_form_peer_dump wrote: system.inf, resources.txt (id,
width, height) and records.txt (per style its fields as key=value lines),
page.txt (the sprite tree of the page "main") and page.raw (its composed
picture).  Every style is read here into the same keys and compared line
by line; the tree is derived from the page's XML, and the picture's opaque
image, frame and background pixels are composed with numpy from the
resources' pixels (seed 5 + x + 256 y) and compared exactly; the static
text and the button drawn in the box font of the UI tests are composed from
their glyphs' coverages by the text passes of legacy_ui_peer.py in their
styles read here, laid over the pieces below them, and compared within 1
per channel.
"""
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from legacy_ui_peer import advance, box_glyphs, codes_of, compose, coverage_pass, styled_passes  # noqa: E402

DEFAULT_FACE = "ＭＳ Ｐゴシック"
STATES = ["normal", "focus", "pushed", "pushed_focus", "disabled", "push_disabled", "active_pushed"]
CHAINS = [[0], [1, 0], [2, 0], [3, 2, 0], [4, 0], [5, 4, 2, 0], [6, 3, 2, 0]]


def integer(el, name, default):
    """The integer attribute reader: decimal, or hexadecimal with an H."""
    if el is None or name not in el.attrib:
        return default
    v = el.attrib[name]
    if re.fullmatch(r"-?[0-9]+", v):
        n = int(v)
    elif re.fullmatch(r"-?[0-9A-Fa-f]+[Hh]", v):
        n = int(v[:-1], 16)
    else:
        return default
    return ((n + 2**31) % 2**32) - 2**31


def u32(n):
    return n % 2**32


def truth(el, name):
    return el.attrib.get(name) == "true"


def child(el, tag):
    return None if el is None else el.find(tag)


def face_bytes(text):
    """System code page bytes cut to 31 on a character boundary."""
    out = b""
    for ch in text:
        b = ch.encode("cp932")
        if len(out) + len(b) > 31:
            break
        out += b
    return out


class Reader:
    def __init__(self, root, sizes):
        self.sizes = sizes
        self.styles = {}
        for el in root.find("declare_style"):
            self.styles[el.attrib.get("id", "")] = el
        self.errors = []

    def image(self, ref):
        if ref is None:
            return "null"
        ref = ref.lstrip("".join(chr(c) for c in range(1, 33)))
        name, _, rest = ref.partition(":")
        if name not in self.sizes:
            return "null"
        w, h = self.sizes[name]
        if not rest.startswith("RECT"):
            return "%dx%d" % (w, h)
        m = re.fullmatch(r"RECT\((-?\d+),(-?\d+),(-?\d+),(-?\d+)\)", rest)
        if not m:
            return "null"
        x, y, rw, rh = map(int, m.groups())
        vw = min(x + rw, w) - max(x, 0)
        vh = min(y + rh, h) - max(y, 0)
        if vh <= 0 or vw < 0:
            return "null"
        return "%dx%d" % (vw, vh)

    @staticmethod
    def size(img):
        return (0, 0) if img == "null" else tuple(map(int, img.split("x")))

    def text(self, k, el, out):
        arrange = child(el, "arrange")
        t = {}
        if arrange is None:
            t.update(arrange=0, line=16, indent=0, pitch=0, l=0, t=0, r=639, b=479)
        else:
            names = {"left": 0, "top": 1, "right": 2, "center": 3}
            t["arrange"] = names.get(arrange.attrib.get("align", "left"), 4)
            t["line"] = integer(arrange, "line_height", 16)
            t["indent"] = integer(arrange, "indent", 0)
            t["pitch"] = integer(arrange, "pitch", 0)
            t["l"] = integer(arrange, "left", 0)
            t["t"] = integer(arrange, "top", 0)
            t["r"] = t["l"] + integer(arrange, "width", 640) - 1
            t["b"] = t["t"] + integer(arrange, "height", 480) - 1
        for key in ("arrange", "line", "indent", "pitch"):
            out[k + "." + key] = t[key]
        for key in ("l", "t", "r", "b"):
            out[k + ".rect." + key] = t[key]
        font = child(el, "font")
        out[k + ".font.height"] = 16 if font is None else integer(font, "size", 16)
        out[k + ".font.weight"] = 700 if font is not None and truth(font, "bold") else 0
        out[k + ".font.italic"] = 1 if font is not None and truth(font, "italic") else 0
        out[k + ".font.charset"] = 1
        out[k + ".font.faceset"] = 0 if font is None else 1
        tx = child(el, "text")
        out[k + ".rgb"] = 0 if tx is None else u32(integer(tx, "color", 0))
        out[k + ".tt"] = 0 if tx is None else integer(tx, "transparency", 0)
        sh = child(el, "shadow")
        out[k + ".sx"] = 0 if sh is None else integer(sh, "x", 1)
        out[k + ".sy"] = 0 if sh is None else integer(sh, "y", 1)
        out[k + ".sc"] = 0 if sh is None else u32(integer(sh, "color", 0))
        out[k + ".st"] = 256 if sh is None else integer(sh, "transparency", 256)
        bo = child(el, "border")
        out[k + ".flags"] = 0 if bo is None else 1
        out[k + ".bc"] = 0 if bo is None else u32(integer(bo, "color", 0))
        out[k + ".bt"] = 256 if bo is None else integer(bo, "transparency", 256)

    def zero_text(self, k, out):
        for key in ("arrange", "line", "indent", "pitch", "rect.l", "rect.t", "rect.r", "rect.b", "font.height",
                    "font.weight", "font.italic", "font.charset", "font.faceset", "rgb", "tt", "sx", "sy", "sc", "st",
                    "flags", "bc", "bt"):
            out[k + "." + key] = 0

    def font(self, k, el, out):
        if el is None:
            out.update({k + ".height": 0, k + ".weight": 0, k + ".italic": 0, k + ".charset": 0, k + ".face": ""})
            return
        out[k + ".height"] = integer(el, "size", 16)
        out[k + ".weight"] = 700 if truth(el, "bold") else 0
        out[k + ".italic"] = 1 if truth(el, "italic") else 0
        out[k + ".charset"] = 1
        out[k + ".face"] = face_bytes(el.attrib.get("face", DEFAULT_FACE)).hex().upper()

    def button(self, k, el, out):
        arrange = child(el, "arrange")
        btype = 0
        if arrange is not None:
            v = arrange.attrib.get("type", "button")
            btype = 2 if v == "button" else 3 if v == "check" else 4
        imgs = ["null"] * 8
        w = h = 0
        texts = {}
        for s in range(7):
            state = None
            for i in CHAINS[s]:
                state = child(el, STATES[i])
                if state is not None:
                    break
            sk = k + ".text%d" % s
            if state is not None:
                imgs[s] = self.image(state.attrib.get("image", ""))
            if state is None or imgs[s] == "null":
                self.zero_text(sk, texts)
                continue
            iw, ih = self.size(imgs[s])
            w, h = max(w, iw), max(h, ih)
            self.text(sk, state, texts)
        flags = 0
        mask = child(el, "mask")
        if mask is not None:
            if "image" in mask.attrib:
                imgs[7] = self.image(mask.attrib["image"])
            iw, ih = self.size(imgs[7])
            w, h = max(w, iw), max(h, ih)
            flags = 1 if truth(mask, "rect") else 0
        out[k + ".type"] = btype
        out[k + ".flags"] = flags
        out[k + ".w"] = w
        out[k + ".h"] = h
        for i in range(8):
            out[k + ".img%d" % i] = imgs[i]
        out.update(texts)
        return 0

    def zero_button(self, k, out, btype):
        out.update({k + ".type": btype, k + ".flags": 0, k + ".w": 0, k + ".h": 0})
        for i in range(8):
            out[k + ".img%d" % i] = "null"
        for s in range(7):
            self.zero_text(k + ".text%d" % s, out)

    def frame(self, k, el, out):
        names = ["upper_left", "upper", "upper_right", "left", "pane", "right", "under_left", "under", "under_right"]
        for i in range(9):
            out[k + ".piece%d" % i] = "null"
        image = child(el, "image")
        if image is None:
            self.errors.append("static_frame スタイル : image タグが見つかりません。")
            return 1
        for i, n in enumerate(names):
            if n in image.attrib:
                out[k + ".piece%d" % i] = self.image(image.attrib[n])
        return 0

    def progress(self, k, el, out):
        arrange = child(el, "arrange")
        horz = 0
        xb = yb = 0
        if arrange is not None:
            horz = 0 if arrange.attrib.get("type", "horz") == "vert" else 1
            xb, yb = integer(arrange, "bar_x", 0), integer(arrange, "bar_y", 0)
        pieces = ["null"] * 6
        result = 0
        w = h = 0
        fr, bar = child(el, "frame"), child(el, "bar")
        if fr is None:
            self.errors.append("progress_bar スタイル : frame タグが見つかりません。")
            result = 1
        else:
            for i, n in enumerate(("left", "right", "way")):
                pieces[i] = self.image(fr.attrib.get(n, ""))
                if pieces[i] == "null":
                    result = 1
                    break
        if result == 0 and bar is None:
            self.errors.append("progress_bar スタイル : bar タグが見つかりません。")
            result = 1
        elif result == 0:
            for i, n in enumerate(("left", "right", "way")):
                pieces[3 + i] = self.image(bar.attrib.get(n, ""))
                if pieces[3 + i] == "null":
                    result = 1
                    break
        if result == 0:
            sz = [self.size(p) for p in pieces[:3]]
            if horz:
                w, h = sum(s[0] for s in sz), max(s[1] for s in sz)
            else:
                w, h = max(s[0] for s in sz), sum(s[1] for s in sz)
        out.update({k + ".horz": horz if arrange is not None else 0, k + ".w": w, k + ".h": h, k + ".xbar": xb,
                    k + ".ybar": yb})
        for i in range(6):
            out[k + ".piece%d" % i] = pieces[i]
        return result

    def scroll(self, k, el, out):
        arrange = child(el, "arrange")
        horz = xb = yb = 0
        if arrange is not None:
            if arrange.attrib.get("type", "vert") == "vert":
                xb = integer(arrange, "bar_offset", 0)
            else:
                horz, yb = 1, integer(arrange, "bar_offset", 0)
        track = child(el, "track")
        tr = [integer(track, n, 0) if track is not None else 0 for n in ("left", "top", "right", "bottom")]
        result = 0
        arrows = {}
        for side, tag in (("up", "up_button"), ("down", "down_button")):
            bk = k + "." + side
            e = child(el, tag)
            if e is None:
                self.zero_button(bk, arrows, 0)
                continue
            st = self.styles.get(e.attrib.get("style", ""))
            if st is None and len(list(e)) > 0:
                st = e
            if st is None:
                self.zero_button(bk, arrows, 5)
            else:
                self.button(bk, st, arrows)
        w = h = 0
        cols, thumbs, progs = ["null"] * 4, ["null"] * 4, ["null"] * 4
        for s, name in enumerate(("normal", "focus", "tracking", "disabled")):
            st = child(el, name)
            if st is None:
                self.errors.append("scroll_bar スタイル : %s タグが見つかりません。" % name)
                result = 1
                break
            thumbs[s] = self.image(st.attrib.get("bar", ""))
            if thumbs[s] == "null":
                self.errors.append("scroll_bar スタイル : %s つまみ画像の指定が不正です。" % st.attrib.get("bar", ""))
                result = 1
                break
            if "column" in st.attrib:
                cols[s] = self.image(st.attrib["column"])
            if "progress" in st.attrib:
                progs[s] = self.image(st.attrib["progress"])
            for img in (thumbs[s], cols[s]):
                iw, ih = self.size(img)
                w, h = max(w, iw), max(h, ih)
        if result == 0:
            w = max(w, arrows[k + ".up.w"], arrows[k + ".down.w"])
            h = max(h, arrows[k + ".up.h"], arrows[k + ".down.h"])
            if horz:
                xb = arrows[k + ".up.w"]
            else:
                yb = arrows[k + ".up.h"]
        out.update({k + ".horz": horz, k + ".w": w, k + ".h": h, k + ".xbar": xb, k + ".ybar": yb})
        for i, n in enumerate(("l", "t", "r", "b")):
            out[k + ".track." + n] = tr[i]
        out.update(arrows)
        for s in range(4):
            out[k + ".column%d" % s] = cols[s]
            out[k + ".thumb%d" % s] = thumbs[s]
            out[k + ".progress%d" % s] = progs[s]
        return result

    def zero_scroll(self, k, out):
        for key in ("horz", "w", "h", "xbar", "ybar", "track.l", "track.t", "track.r", "track.b"):
            out[k + "." + key] = 0
        self.zero_button(k + ".up", out, 0)
        self.zero_button(k + ".down", out, 0)
        for s in range(4):
            for n in ("column", "thumb", "progress"):
                out[k + ".%s%d" % (n, s)] = "null"

    def edit(self, k, el, out):
        arrange = child(el, "arrange")
        etype = 1 if arrange is not None and arrange.attrib.get("type", "single") == "multiline" else 0
        e = {"type": etype, "w": 0, "h": 0, "left": "null", "right": "null", "middle": "null", "top": 0,
             "bottom": 0, "cw": 0, "ch": 0, "blink": 0, "rgb": 0, "sel": 0, "caret": 0, "imeflag": 0}
        fonts = {}
        fr = child(el, "frame")
        result = 0
        if fr is None:
            self.errors.append("edit_text スタイル : frame タグが見つかりません。")
            result = 1
            self.font(k + ".font", None, fonts)
            self.font(k + ".ime", None, fonts)
        else:
            for key, n in (("left", "left_image"), ("right", "right_image"), ("middle", "text_way_image")):
                if n in fr.attrib:
                    e[key] = self.image(fr.attrib[n])
            if all(e[x] != "null" for x in ("left", "right", "middle")):
                sz = [self.size(e[x]) for x in ("left", "right", "middle")]
                e["w"], e["h"] = sum(s[0] for s in sz), max(s[1] for s in sz)
            else:
                e["w"] = e["h"] = 1
            e["top"], e["bottom"] = 0, e["h"] - 1
            caret = child(el, "caret")
            if caret is not None:
                e["cw"], e["ch"] = integer(caret, "width", 0), integer(caret, "height", 0)
                e["blink"], e["caret"] = integer(caret, "interval", 500), u32(integer(caret, "color", 500))
            self.font(k + ".font", child(el, "font"), fonts)
            ime = child(el, "ime_font")
            if ime is not None:
                self.font(k + ".ime", ime, fonts)
                e["imeflag"] = 1
            else:
                for key in ("height", "weight", "italic", "charset", "face"):
                    fonts[k + ".ime." + key] = fonts[k + ".font." + key]
            ed = child(el, "edit")
            if ed is not None:
                e["top"], e["bottom"] = integer(ed, "top", e["top"]), integer(ed, "bottom", e["bottom"])
                e["rgb"], e["sel"] = u32(integer(ed, "color", 0)), u32(integer(ed, "sel_color", 0))
        for key, v in e.items():
            out[k + "." + key] = v
        out.update(fonts)
        return result

    def zero_edit(self, k, out):
        for key in ("type", "w", "h", "top", "bottom", "cw", "ch", "blink", "rgb", "sel", "caret", "imeflag"):
            out[k + "." + key] = 0
        for key in ("left", "right", "middle"):
            out[k + "." + key] = "null"
        self.font(k + ".font", None, out)
        self.font(k + ".ime", None, out)

    def listview(self, k, el, out):
        arrange = child(el, "arrange")
        flags = line = 0
        if arrange is not None:
            flags = 1 if arrange.attrib.get("type") == "sel_multiple" else 0
            line = integer(arrange, "line_height", 16)
        out.update({k + ".flags": flags, k + ".w": 0, k + ".h": 0, k + ".line": line})
        normal = child(el, "normal")
        result = 0
        for s, name in enumerate(("normal", "focus", "pushed", "pushed_focus")):
            e = child(el, name)
            if e is None:
                e = normal
            if e is None or result:
                result = 1
                out[k + ".back%d" % s] = 0
                self.zero_text(k + ".style%d" % s, out)
                continue
            out[k + ".back%d" % s] = u32(integer(e, "back_color", 0))
            self.text(k + ".style%d" % s, e, out)
        return result

    def combo(self, k, el, out):
        arrange = child(el, "arrange")
        ctype = 0
        if arrange is not None:
            v = arrange.attrib.get("type", "")
            ctype = 0 if v == "combolist" else 1 if v == "dropdown" else 2
        flags = 0
        self.zero_edit(k + ".edit", out)
        self.zero_button(k + ".button", out, 0)
        for i in range(9):
            out[k + ".frame.piece%d" % i] = "null"
        out.update({k + ".list.flags": 0, k + ".list.w": 0, k + ".list.h": 0, k + ".list.line": 0})
        for s in range(4):
            out[k + ".list.back%d" % s] = 0
            self.zero_text(k + ".list.style%d" % s, out)
        self.zero_scroll(k + ".sb", out)
        result = 0
        parts = [("edit_text", 1, self.edit, ".edit"), ("drop_button", 2, self.button, ".button"),
                 ("list_view", 8, self.listview, ".list"), ("list_frame", 4, self.frame, ".frame"),
                 ("list_scroll", 16, self.scroll, ".sb")]
        for tag, bit, read, key in parts:
            e = child(el, tag)
            if e is None:
                continue
            flags |= bit
            part = self.styles.get(e.attrib.get("style", ""), e)
            if read(k + key, part, out):
                result = 1
                break
        out[k + ".type"] = ctype
        out[k + ".flags"] = flags
        return result

    def read(self, el):
        out = {}
        tag = el.tag
        self.errors = []
        if tag == "static_text":
            self.text("r", el, out)
            result = 0
        elif tag == "static_frame":
            result = self.frame("r", el, out)
        elif tag == "progress_bar":
            result = self.progress("r", el, out)
        elif tag == "button":
            result = self.button("r", el, out)
        elif tag == "scroll_bar":
            result = self.scroll("r", el, out)
        elif tag == "edit_text":
            result = self.edit("r", el, out)
        elif tag == "list_view":
            result = self.listview("r", el, out)
        elif tag == "combo_list":
            result = self.combo("r", el, out)
        else:
            result = -1
        return out, result, [e.encode("cp932").hex().upper() for e in self.errors]


# The basic flags a sprite of each kind has before the page's attributes
# (group start and timer on every interface; tab stop where the kind takes
# the focus).
KIND_FLAGS = {"image": 6, "static_frame": 6, "static_text": 6, "progress_bar": 6, "button": 7,
              "scroll_bar": 6, "edit_text": 7, "list_view": 7, "combo_list": 7, "object": 6}
KIND_CLASS = {"image": "NAnimationSprite", "static_frame": "NStaticFrameSprite",
              "static_text": "NStaticTextSprite", "progress_bar": "NProgressBarSprite",
              "button": "NButtonSprite", "scroll_bar": "NScrollBarSprite", "edit_text": "NTextEditSprite",
              "list_view": "NListViewSprite", "combo_list": "NComboListSprite", "object": "NSpriteInterface"}


def page_tree(reader, root, page, path, lines, errors):
    """The sprites the builder makes for a page's controls, in order; the
    flags the page itself takes over."""
    pages = {p.attrib.get("id"): p for p in root if p.tag in ("page", "window")}
    priority = 0
    taken = 0
    for el in page:
        tag = el.tag
        if tag not in KIND_CLASS:
            continue
        style = el.attrib.get("style", "")
        size = None
        if tag == "image":
            img = reader.image(el.attrib.get("rsrc", ""))
            if img == "null" or img.startswith("0x"):
                errors.append("image タグ : %s 矩形が画像サイズを超えています。" % el.attrib.get("rsrc", ""))
                continue
            size = reader.size(img)
        elif tag == "object":
            if style not in pages:
                errors.append("object : %s ページ識別子が見つかりません。" % style)
                continue
        elif style not in reader.styles:
            errors.append("%s : %s スタイルが見つかりません。" % (tag, style))
            continue
        flags = KIND_FLAGS[tag]
        inner = []
        if tag == "object":
            sub = pages[style]
            flags |= page_tree(reader, root, sub, path + "/" + el.attrib.get("id", "-"), inner, errors)
            size = (integer(sub, "width", 128), integer(sub, "height", 128))
        elif tag == "scroll_bar":
            st = reader.styles[style]
            has_arrow = False
            for t in ("up_button", "down_button"):
                e = st.find(t)
                if e is not None and (e.attrib.get("style") in reader.styles or len(list(e)) > 0):
                    has_arrow = True
            flags |= 1 if has_arrow else 0
            if st.find("arrange") is not None and st.find("arrange").attrib.get("type", "vert") != "vert":
                size = (integer(el, "width", 0), None)
        elif tag in ("static_frame", "static_text", "list_view", "combo_list"):
            size = (integer(el, "width", 16), integer(el, "height", 16))
        for name, bit in (("group", 2), ("tab_stop", 1)):
            v = el.attrib.get(name)
            flags = flags | bit if v == "true" else flags & ~bit if v == "false" else flags
        taken |= flags & 1
        lines.append((path, el.attrib.get("id", "") or "-", KIND_CLASS[tag], integer(el, "x", 0),
                      integer(el, "y", 0), priority, flags, size))
        lines.extend(inner)
        priority += 16
    return taken


def check_page(d, reader, root):
    """The page "main": its tree against the XML, its picture against
    numpy's composition of the opaque pieces."""
    import numpy as np
    failures = 0
    page = next(p for p in root if p.tag == "page" and p.attrib.get("id") == "main")
    expected, errors = [], []
    taken = page_tree(reader, root, page, "", expected, errors)
    rows = [l.rstrip("\n") for l in open(d + "/page.txt", encoding="ascii")]
    head = rows[0].split()
    want_head = ["root", "main", page.attrib.get("x", "0"), page.attrib.get("y", "0"), "256", "64",
                 str(6 | taken), "0"]
    if head != want_head:
        print("FAIL page root: %s, expected %s" % (head, want_head))
        failures += 1
    got = [r.split(" ") for r in rows[1:] if r.startswith("sprite")]
    got_errors = [r[6:] for r in rows[1:] if r.startswith("error=")]
    background = [g for g in got if g[2] == "ID_BG"]
    got = [g for g in got if g[2] != "ID_BG"]
    if len(background) != 1 or background[0][4:7] != ["0", "0", "2147483647"] or background[0][9:] != ["32", "16"]:
        print("FAIL page: the background sprite %s" % background)
        failures += 1
    if len(got) != len(expected):
        print("FAIL page: %d sprites, expected %d" % (len(got), len(expected)))
        failures += 1
    for g, (path, name, cls, x, y, prio, flags, size) in zip(got, expected):
        want = [path, name, cls, str(x), str(y), str(prio), str(flags), "1"]
        if g[1:9] != want:
            print("FAIL page sprite %s: %s, expected %s" % (name, g[1:9], want))
            failures += 1
        if size is not None:
            for i, v in enumerate(size):
                if v is not None and g[9 + i] != str(v):
                    print("FAIL page sprite %s: size %s, expected %s" % (name, g[9:], size))
                    failures += 1
    want_errors = [e.encode("cp932").hex().upper() for e in errors]
    if got_errors != want_errors:
        print("FAIL page errors: %s, expected %s" % (got_errors, want_errors))
        failures += 1

    raw = open(d + "/page.raw", "rb").read()
    first, _, body = raw.partition(b"\n")
    w, h = map(int, first.split())
    picture = np.frombuffer(body, dtype="<u4").reshape(h, w) & 0xFFFFFF

    def pattern(width, height, x0=0, y0=0):
        yy, xx = np.mgrid[0:height, 0:width]
        return (5 + xx + x0 + 256 * (yy + y0)) & 0xFFFFFF

    want = pattern(256, 64)
    checks = [("background", 0, 0, 100, 20, want[0:20, 0:100])]
    by_name = {e[1]: e for e in expected}
    _, _, _, x, y, _, _, _ = by_name["img"]
    checks.append(("image img", x, y, 6, 8, pattern(6, 8, 250, 0)))
    _, _, _, x, y, _, _, _ = by_name["whole"]
    checks.append(("image whole", x, y, 10, 12, pattern(10, 12)))
    _, _, _, x, y, _, _, _ = by_name["sf"]
    yy, xx = np.mgrid[0:12, 0:12]
    checks.append(("static frame", x, y, 12, 12, (5 + xx % 4 + 256 * (yy % 4)) & 0xFFFFFF))
    # The horizontal scroll bar "lv_HSB" (range 0 from its list: disabled):
    # the up arrow (the button image), the column of the disabled state
    # (the button image repeated along the 36-pixel track at the bar offset
    # 4) under the disabled thumb (the column image) at the track's start,
    # and the down arrow (8 x 30 of the picture) after the track; every
    # piece is opaque, so the bar's own picture composes them exactly.
    _, _, _, bx, by, _, _, _ = by_name["lv_HSB"]
    rows = h - by
    bar = np.full((rows, 64), -1, dtype=np.int64)
    btn = pattern(20, 10)
    bar[0:10, 0:20] = btn[0:min(10, rows)]
    for x0 in (0, 20):
        cw = min(20, 36 - x0)
        bar[4:14, 20 + x0:20 + x0 + cw] = btn[0:10, 0:cw][: max(0, rows - 4)]
    bar[4:9, 20:26] = pattern(6, 5)
    bar[:, 56:64] = pattern(8, 30)[0:rows]
    for what, x, y, cw, ch, block in checks:
        region = picture[y:y + ch, x:x + cw]
        bad = int(np.count_nonzero(region != block))
        if bad:
            print("FAIL page picture, %s: %d of %d pixels differ" % (what, bad, cw * ch))
            failures += 1
    region = picture[by:h, bx:bx + 64].astype(np.int64)
    known = bar >= 0
    bad = int(np.count_nonzero(known & (region != bar)))
    if bad:
        print("FAIL page picture, scroll bar: %d of %d pixels differ" % (bad, int(known.sum())))
        failures += 1
    failures += check_texts(np, d, reader, page, pattern, {g[2]: g for g in got})
    print("legacy_form_peer: page of %d sprites, %d differences" % (len(expected), failures))
    return failures


def read_texts(path):
    """texts.txt: the kernels' processor forms, each control's glyphs as
    (x, y, coverage rows) and the list view's columns and cells (under the
    keys "columns" and "cells")."""
    forms, texts, current = [], {"columns": [], "cells": []}, None
    for line in open(path, encoding="ascii"):
        words = line.split()
        if words[0] == "forms":
            forms = [int(v) for v in words[1:]]
        elif words[0] == "text":
            current = texts.setdefault(words[1], [])
        elif words[0] == "columns":
            texts["columns"] = [int(v) for v in words[1:]]
        elif words[0] == "cells":
            texts["cells"].append([codes_of(v) for v in line.rstrip("\n").split(" ")[1:]])
        elif words[0] == "glyph":
            x, y, w, h = map(int, words[1:5])
            cover = [int(v) for v in words[5:]]
            current.append((x, y, [cover[r * w:(r + 1) * w] for r in range(h)]))
    return forms, texts


def pass_style(reader, el):
    """A text style element read by the readers' rules into the fields of
    the text passes, with its rectangle."""
    out = {}
    reader.text("s", el, out)
    style = dict(shadow=out["s.sc"], shadow_t=out["s.st"], dx=out["s.sx"], dy=out["s.sy"], flags=out["s.flags"],
                 border=out["s.bc"], border_t=out["s.bt"], text=out["s.rgb"], text_t=out["s.tt"])
    return style, tuple(out["s.rect." + k] for k in ("l", "t", "r", "b"))


def load_rgb(np, path):
    """A page picture of the helper as (rows, columns, red green blue)."""
    raw = open(path, "rb").read()
    first, _, body = raw.partition(b"\n")
    w, h = map(int, first.split())
    pixels = np.frombuffer(body, dtype="<u4").reshape(h, w).astype(np.int64)
    return np.stack([(pixels >> shift) & 0xFF for shift in (16, 8, 0)], axis=2)


def check_texts(np, d, reader, page, pattern, sprites):
    """The page's text controls in every processor form the helper composed
    it under (page_F.raw)."""
    forms, texts = read_texts(d + "/texts.txt")
    elements = {el.attrib.get("id"): el for el in page}
    failures = 0
    for form in forms:
        page_rgb = load_rgb(np, "%s/page_%d.raw" % (d, form))
        bad, total = check_styled_texts(np, reader, elements, sprites, page_rgb, pattern, texts, form)
        for check in (check_edit_text(np, reader, elements["ed"], sprites.get("ed"), page_rgb, pattern, form),
                      check_list_view(np, reader, elements["lv"], sprites, page_rgb, pattern, texts, form)):
            bad += check[0]
            total += check[1]
        print("legacy_form_peer: page texts of %d glyph pixels in processor form %d, %d differences" %
              (total, form, bad))
        failures += bad
    if len(forms) != 3:
        print("FAIL page texts: %d processor forms" % len(forms))
        failures += 1
    return failures


def check_styled_texts(np, reader, elements, sprites, page_rgb, pattern, texts, form):
    """The static text "st" (its picture empty below the text, the whole
    control its clip) and the button "bt" (its normal piece below the text,
    the state's rectangle its clip): each control's picture composed by the
    text passes, laid over the page's own picture (premultiplied over:
    d * (256 - a) >> 8 + s, saturated), within 1 per channel of the page.
    Returns (failures, drawn)."""
    below = np.zeros_like(page_rgb)
    base = pattern(page_rgb.shape[1], page_rgb.shape[0])
    for ch, shift in enumerate((16, 8, 0)):
        below[:, :, ch] = (base >> shift) & 0xFF
    failures = total = 0
    for name in ("st", "bt"):
        el = elements[name]
        sprite = sprites.get(name)
        if sprite is None or name not in texts or not texts[name]:
            print("FAIL page text %s: no sprite or no glyphs" % name)
            failures += 1
            continue
        x, y, w, h = int(sprite[4]), int(sprite[5]), int(sprite[9]), int(sprite[10])
        control = np.zeros((h, w, 4), dtype=np.int64)
        style_el = reader.styles[el.attrib["style"]]
        if el.tag == "button":
            style, rect = pass_style(reader, style_el.find("normal"))
            piece = pattern(20, 10)
            for ch, shift in enumerate((16, 8, 0)):
                control[:, :, ch] = (piece[:h, :w] >> shift) & 0xFF
            control[:, :, 3] = 255
            clip = (max(rect[0], 0), max(rect[1], 0), min(rect[2], w - 1), min(rect[3], h - 1))
        else:
            style, _ = pass_style(reader, style_el)
            clip = (0, 0, w - 1, h - 1)
        covered = np.zeros((h, w), dtype=bool)
        styled_passes(control, covered, clip, texts[name], style, form, alpha=True)
        under = below[y:y + h, x:x + w]
        want = np.minimum(255, ((under * (256 - control[:, :, 3:4])) >> 8) + control[:, :, :3])
        got = page_rgb[y:y + h, x:x + w]
        diff = np.abs(got - want).max(axis=2)
        bad = int(np.count_nonzero(diff > 1))
        drawn = int(np.count_nonzero(np.any(want != under, axis=2) & covered))
        total += drawn
        if bad or drawn < 60:
            print("FAIL page text %s: %d of %d pixels beyond 1, %d glyph pixels drawn" % (name, bad, w * h, drawn))
            ys, xs = np.nonzero(diff > 1)
            for py, px in list(zip(ys, xs))[:5]:
                print("  (%d, %d): got %s, expected %s" % (px, py, list(got[py, px]), list(want[py, px])))
            failures += 1
    return failures, total


def check_edit_text(np, reader, el, sprite, page_rgb, pattern, form):
    """The text edit "ed" laid out here in the box font: one line of the
    text area's height (text bottom - top + 1), each glyph at the pen plus
    the box's left, line height - 13 rows down, moved by (line height -
    font height) / 2 (toward zero); the glyphs' coverages drawn in the edit
    colour into the empty text area, which lies over the frame's middle
    pieces at (left piece width, text top).  Returns (failures, drawn)."""
    if sprite is None:
        print("FAIL page text ed: no sprite")
        return 1, 0
    out = {}
    reader.edit("e", reader.styles[el.attrib["style"]], out)
    left_w = reader.size(out["e.left"])[0]
    right_w = reader.size(out["e.right"])[0]
    middle_w = reader.size(out["e.middle"])[0]
    width = integer(el, "width", out["e.w"])
    n = max(1, (width - left_w - right_w) // middle_w)
    area_w, area_h = n * middle_w, out["e.bottom"] - out["e.top"] + 1
    line = max(1, area_h)
    lift = line - out["e.ime.height"]
    shift = lift // 2 if lift >= 0 else -((-lift) // 2)
    glyphs, pen = [], 0
    for ch in el.attrib.get("text", ""):
        glyphs.append((pen + 1, line - 13 - shift, ord(ch)))
        pen += advance(ord(ch))
    area = np.zeros((area_h, area_w, 4), dtype=np.int64)
    covered = np.zeros((area_h, area_w), dtype=bool)
    coverage_pass(area, covered, (0, 0, area_w - 1, area_h - 1), box_glyphs(glyphs), 0, 0, out["e.rgb"], 0, form,
                  alpha=True)
    x, y = int(sprite[4]) + left_w, int(sprite[5]) + out["e.top"]
    middle = pattern(middle_w, reader.size(out["e.middle"])[1], 0, out["e.top"])
    under = np.zeros((area_h, area_w, 3), dtype=np.int64)
    for i in range(n):
        for ch, shift_bits in enumerate((16, 8, 0)):
            under[:, i * middle_w:(i + 1) * middle_w, ch] = (middle[:area_h] >> shift_bits) & 0xFF
    want = np.minimum(255, ((under * (256 - area[:, :, 3:4])) >> 8) + area[:, :, :3])
    got = page_rgb[y:y + area_h, x:x + area_w]
    diff = np.abs(got - want).max(axis=2)
    bad = int(np.count_nonzero(diff > 1))
    drawn = int(np.count_nonzero(np.any(want != under, axis=2) & covered))
    if bad or drawn < 60:
        print("FAIL page text ed: %d of %d pixels beyond 1, %d glyph pixels drawn" % (bad, area_w * area_h, drawn))
        ys, xs = np.nonzero(diff > 1)
        for py, px in list(zip(ys, xs))[:5]:
            print("  (%d, %d): got %s, expected %s" % (px, py, list(got[py, px]), list(want[py, px])))
        return 1, drawn
    return 0, drawn


def check_list_view(np, reader, el, sprites, page_rgb, pattern, texts, form):
    """The list view "lv" with the lines the helper gave it: its picture
    composed by legacy_ui_peer.py's list composition in the states' styles
    read here and laid over the page's picture, every line's pixels within 1 of the page where no sprite of
    a lower priority lies over the list.  Returns (failures, drawn)."""
    sprite = sprites.get("lv")
    if sprite is None:
        print("FAIL page text lv: no sprite")
        return 1, 0
    out = {}
    reader.listview("l", reader.styles[el.attrib["style"]], out)
    x, y, priority, w, h = (int(sprite[i]) for i in (4, 5, 6, 9, 10))
    styles = []
    for s in range(4):
        k = "l.style%d." % s
        styles.append(dict(back=out["l.back%d" % s], text=out[k + "rgb"], text_t=out[k + "tt"], shadow=out[k + "sc"],
                           shadow_t=out[k + "st"], dx=out[k + "sx"], dy=out[k + "sy"], flags=out[k + "flags"],
                           border=out[k + "bc"], border_t=out[k + "bt"], line_height=out[k + "line"]))
    scene = dict(width=w, height=h, default=out["l.line"], columns=texts["columns"], styles=styles, icons=[],
                 lines=[dict(height=0, image=-1, state=0, cells=cells) for cells in texts["cells"]])
    picture, kind = compose(np, scene, 0, form)
    # The list's picture over the page's own (the SSE form's passes leave
    # the alpha of an opaque background a little below 255).
    under = np.zeros((h, w, 3), dtype=np.int64)
    base = pattern(w, h, x, y)
    for ch, shift in enumerate((16, 8, 0)):
        under[:, :, ch] = (base >> shift) & 0xFF
    want = np.minimum(255, ((under * (256 - picture[:, :, 3:4])) >> 8) + picture[:, :, :3])
    known = kind != 0
    for other in sprites.values():
        if other[1] == "" and other[2] != "lv" and int(other[6]) < priority:
            ox, oy, ow, oh = int(other[4]) - x, int(other[5]) - y, int(other[9]), int(other[10])
            known[max(0, oy):max(0, oy + oh), max(0, ox):max(0, ox + ow)] = False
    got = page_rgb[y:y + h, x:x + w]
    diff = np.abs(got - want).max(axis=2)
    bad = int(np.count_nonzero((diff > 1) & known))
    drawn = int(np.count_nonzero((kind == 3) & known))
    if bad or drawn < 100:
        print("FAIL page text lv: %d of %d pixels beyond 1, %d glyph pixels" % (bad, int(known.sum()), drawn))
        ys, xs = np.nonzero((diff > 1) & known)
        for py, px in list(zip(ys, xs))[:5]:
            print("  (%d, %d): got %s, expected %s" % (px, py, list(got[py, px]), list(want[py, px])))
        return 1, drawn
    return 0, drawn


def main():
    d = sys.argv[1]
    sizes = {}
    with open(d + "/resources.txt") as f:
        for line in f:
            name, w, h = line.split()
            sizes[name] = (int(w), int(h))
    root = ET.fromstring(open(d + "/system.inf", "rb").read())
    reader = Reader(root, sizes)
    blocks = {}
    current = None
    for line in open(d + "/records.txt", encoding="ascii"):
        line = line.rstrip("\n")
        if line.startswith("style "):
            current = line.split()[1]
            blocks[current] = {"fields": {}, "errors": []}
        elif line.startswith("error="):
            blocks[current]["errors"].append(line[6:])
        else:
            key, _, value = line.partition("=")
            blocks[current]["fields"][key] = value
    failures = 0
    styles = list(root.find("declare_style"))
    for el in styles:
        sid = el.attrib["id"]
        if sid not in blocks:
            print("FAIL %s: no record" % sid)
            failures += 1
            continue
        fields, result, errors = reader.read(el)
        got = blocks[sid]
        want = {k: str(v) for k, v in fields.items()}
        want["result"] = str(result)
        if errors != got["errors"]:
            print("FAIL %s: errors %s, expected %s" % (sid, got["errors"], errors))
            failures += 1
        for key in sorted(set(want) | set(got["fields"])):
            if want.get(key) != got["fields"].get(key):
                print("FAIL %s: %s = %s, expected %s" % (sid, key, got["fields"].get(key), want.get(key)))
                failures += 1
    print("legacy_form_peer: %d styles, %d differences" % (len(styles), failures))
    failures += check_page(d, reader, root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
