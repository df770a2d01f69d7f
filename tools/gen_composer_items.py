#!/usr/bin/python3
"""Composer item documents for the serializers' round trip.

  gen_composer_items.py generate DIR COUNT
      writes DIR/N.xml (N = 0 .. COUNT-1): a "scene" element with "styles"
      and "items", together 200 item elements (spaces with children, the
      test items and controllers, sequencers of every type, unknown
      children, styles), and DIR/N.expected: the "items" element as the
      serializers write it back.
  gen_composer_items.py compare DIR COUNT
      compares each DIR/N.out (written by the engine) with DIR/N.expected in
      canonical XML; exit code 0 when all agree.

What the serializers change, and the expected form follows: an item read
with a style carries the merged values and no "ref_style" (the style's
controllers first, a style's own "ref_style" not followed); every
parameter the class offers is written in index order; spaces and items
always write "controllers", spaces also "children" (child spaces before
items); children without "id" or of an unknown word are not read; a
controller parameter without sequencer writes its neutral value.
"""

import random
import sys
import xml.etree.ElementTree as ET

ITEMS_PER_RUN = 200
SEED = 0x213B

RENDER_CLASSES = [
    "camera", "light", "prerender", "prerender2", "prerender_frame", "begin_frame", "backscape", "scape", "field",
    "static_item1", "static_item2", "dynamic_item1", "dynamic_item2", "dynamic_item3", "effect_item",
    "layered_space", "layered1", "layered2", "effect1", "effect2", "effect3", "end_frame"
]

COMMON = [("position", "vec1"), ("rotation", "rot"), ("zoom", "vec3"), ("transparency", "alpha"),
          ("color_mul", "rgb"), ("color_add", "rgb"), ("visible", "bool"), ("force_toon", "bool"),
          ("force_border", "bool"), ("free_toon", "bool"), ("free_border", "bool"), ("use_collision", "bool"),
          ("global_space", "bool"), ("camera_shift", "bool"), ("camera_space", "bool"), ("hide_near", "bool"),
          ("hide_far", "bool")]
ITEM_PARAMS = [p for i, p in enumerate(COMMON) if i not in (7, 8, 9, 10)] + [("item_class", "class"),
                                                                             ("render_priority", "int")]
SPACE_PARAMS = COMMON + [("space_ignore", "bool"), ("layered_space", "bool"), ("layered_priority", "int"),
                         ("layered_param", "float"), ("layered_refl_map", "map"), ("layered_refr_map", "map")] + [
                             ("layered_" + c, "bool") for c in ("field", "static_item1", "static_item2",
                                                                "dynamic_item1", "dynamic_item2",
                                                                "dynamic_item3", "effect_item")
                         ]
# The test controller: one parameter per type code that has a sequencer.
CONTROLLER_TYPES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15]
CONTROLLER_KINDS = {0: "mat", 1: "vec1", 2: "vec3", 3: "vec3", 4: "rot", 5: "rgb", 6: "real", 7: "int",
                    8: "bool", 9: "text", 10: "text", 13: "data16", 14: "data4", 15: "data2"}
# The sequencer's interpolation word and how its keyframe values read, by
# the parameter kind.
INTERPOLATION = {"mat": "linear", "rot": "linear", "vec1": "spline", "vec3": "linear", "rgb": "linear",
                 "alpha": "linear", "real": "linear", "float": "linear", "int": "selector", "bool": "selector",
                 "text": "selector", "class": "selector", "map": "selector", "data16": "linear",
                 "data4": "linear", "data2": "linear"}
TEXTS = ["", "go", "歩く", "jump", "a b", "停止"]


def real(x):
    """The engine's shortest text of a real: integers end in "."."""
    if x == int(x):
        return "%d." % int(x)
    return repr(x)


def fixed(values):
    return " ".join("%.6f" % v for v in values)


def quarter(rnd, lo, hi):
    return rnd.randint(lo * 4, hi * 4) / 4.0


# Rotations whose quaternion holds only 0 and 1, so that a rotation
# sequencer's conversion gives the same numbers back.
ROTATIONS = [[1, 0, 0, 0, 1, 0, 0, 0, 1], [1, 0, 0, 0, -1, 0, 0, 0, -1], [-1, 0, 0, 0, 1, 0, 0, 0, -1],
             [-1, 0, 0, 0, -1, 0, 0, 0, 1]]


def value_text(rnd, kind, command=False):
    if kind == "mat":
        return fixed([quarter(rnd, -2, 2) for _ in range(9)])
    if kind == "rot":
        return fixed(rnd.choice(ROTATIONS))
    if kind in ("vec1", "vec3"):
        return fixed([quarter(rnd, -50, 50) for _ in range(3)])
    if kind == "rgb":
        return fixed([rnd.randint(0, 255) for _ in range(3)])
    if kind == "alpha":
        return real(rnd.randint(0, 256) / 256.0)
    if kind in ("real", "float"):
        return real(quarter(rnd, -20, 20))
    if kind == "int":
        return str(rnd.randint(-5, 15))
    if kind == "bool":
        return rnd.choice(["true", "false"])
    if kind == "text":
        return rnd.choice(TEXTS[1:] if command else TEXTS)
    if kind == "class":
        return rnd.choice(RENDER_CLASSES)
    if kind == "map":
        return rnd.choice(["default", "viewport"])
    if kind.startswith("data"):
        return " ".join(real(quarter(rnd, -8, 8)) for _ in range(int(kind[4:])))
    raise ValueError(kind)


NEUTRAL = {"mat": fixed([1, 0, 0, 0, 1, 0, 0, 0, 1]), "rot": fixed([1, 0, 0, 0, 1, 0, 0, 0, 1]),
           "vec1": fixed([0, 0, 0]), "vec3": fixed([0, 0, 0]), "rgb": fixed([0, 0, 0]), "real": "0.",
           "int": "0", "bool": "false", "text": "", "data16": " ".join(["0."] * 16), "data4": " ".join(["0."] * 4),
           "data2": "0. 0."}


def sequencer(rnd, kind, default):
    """A "sequencer" element with its default and ascending keyframes."""
    element = ET.Element("sequencer", {"interpolation": INTERPOLATION[kind]})
    ET.SubElement(element, "default", {"value": default})
    frame = -1
    for _ in range(rnd.randint(1, 4)):
        frame += rnd.randint(1, 12)
        ET.SubElement(element, "keyframe", {
            "flags": "",
            "frame": str(frame),
            "in_speed": "0.",
            "out_speed": "0.",
            "value": value_text(rnd, kind, command=kind == "text"),
        })
    return element


def parameter(key, value, seq=None):
    element = ET.Element(key, {"value": value})
    if seq is not None:
        element.append(seq)
    return element


class Generator:
    def __init__(self, rnd):
        self.rnd = rnd
        self.count = 0
        self.next_id = 0
        self.styles = {}  # id -> (type word, {key: value}, [controller pairs])

    def fresh_id(self, prefix):
        self.next_id += 1
        return "%s%d" % (prefix, self.next_id)

    def controller(self):
        """(input element, expected element) of a test controller."""
        rnd = self.rnd
        cid = rnd.choice(["", self.fresh_id("c")])
        given = ET.Element("test_controller", {"id": cid})
        wanted = ET.Element("test_controller", {"id": cid})
        for t in CONTROLLER_TYPES:
            kind = CONTROLLER_KINDS[t]
            key = "p%d" % t
            if rnd.random() < 0.5:
                default = value_text(rnd, kind)
                seq = sequencer(rnd, kind, default)
                given.append(parameter(key, default, seq))
                wanted.append(parameter(key, default, seq))
            else:
                # Without a sequencer the value has nowhere to live.
                if rnd.random() < 0.5:
                    given.append(parameter(key, value_text(rnd, kind)))
                wanted.append(parameter(key, NEUTRAL[kind]))
        if rnd.random() < 0.4:
            kept = ET.Element("extra_" + str(rnd.randint(0, 9)), {"note": rnd.choice(TEXTS)})
            ET.SubElement(kept, "deep", {"n": str(rnd.randint(0, 99))})
            given.append(kept)
            wanted.append(kept)
        return given, wanted

    def controllers(self, n):
        pairs = [self.controller() for _ in range(n)]
        return pairs

    def make_style(self, word):
        rnd = self.rnd
        params = SPACE_PARAMS if word == "space" else ITEM_PARAMS
        sid = self.fresh_id("style")
        values = {}
        for key, kind in rnd.sample(params, rnd.randint(1, 5)):
            values[key] = value_text(rnd, kind)
        self.styles[sid] = (word, values, self.controllers(rnd.randint(0, 2)))
        return sid

    def style_elements(self):
        elements = []
        ids = list(self.styles)
        for sid in ids:
            word, values, pairs = self.styles[sid]
            attributes = {"style_id": sid}
            # A style's own reference is not followed.
            other = [s for s in ids if s != sid]
            if other:
                attributes["ref_style"] = self.rnd.choice(other)
            element = ET.Element("style", attributes)
            params = SPACE_PARAMS if word == "space" else ITEM_PARAMS
            for key, _ in params:
                if key in values:
                    element.append(parameter(key, values[key]))
            controllers = ET.SubElement(element, "controllers")
            for given, _ in pairs:
                controllers.append(given)
            elements.append(element)
        return elements

    def item(self, word, depth, named=True):
        """(input element, expected element) of a space or a test item."""
        rnd = self.rnd
        self.count += 1
        params = SPACE_PARAMS if word == "space" else ITEM_PARAMS
        iid = self.fresh_id("i") if named and rnd.random() < 0.7 else ""
        given = ET.Element(word, {"id": iid})
        wanted = ET.Element(word, {"id": iid})
        style = None
        candidates = [s for s, (w, _, _) in self.styles.items() if w == word]
        if candidates and rnd.random() < 0.3:
            style = rnd.choice(candidates)
            given.set("ref_style", style)
        style_values = self.styles[style][1] if style else {}
        for key, kind in params:
            seq = None
            if rnd.random() < 0.15 and kind != "map":
                seq = sequencer(rnd, kind, value_text(rnd, kind))
            if key in style_values and seq is None and rnd.random() < 0.5:
                # Taken from the style.
                wanted.append(parameter(key, style_values[key]))
                continue
            value = value_text(rnd, kind)
            given.append(parameter(key, value, seq))
            wanted.append(parameter(key, value, seq))
        given_controllers = ET.SubElement(given, "controllers")
        wanted_controllers = ET.SubElement(wanted, "controllers")
        if style:
            for _, expected in self.styles[style][2]:
                wanted_controllers.append(expected)
        for given_controller, wanted_controller in self.controllers(rnd.randint(0, 3)):
            given_controllers.append(given_controller)
            wanted_controllers.append(wanted_controller)
        if rnd.random() < 0.2:
            # An unknown controller word is skipped.
            ET.SubElement(given_controllers, "no_such_controller", {"id": "x"})
        if word != "space":
            if rnd.random() < 0.4:
                kept = ET.Element("kept_" + str(rnd.randint(0, 9)), {"x": str(rnd.randint(0, 9))})
                ET.SubElement(kept, "inner").text = rnd.choice(TEXTS[1:])
                given.append(kept)
                wanted.append(kept)
            return given, wanted
        given_children = ET.SubElement(given, "children")
        wanted_children = ET.SubElement(wanted, "children")
        spaces, items = [], []
        if depth < 3:
            for _ in range(rnd.randint(0, 3)):
                if self.count >= self.limit:
                    break
                if rnd.random() < 0.4:
                    spaces.append(self.item("space", depth + 1))
                else:
                    items.append(self.item("test_item", depth + 1))
        # The serializer writes child spaces before items.
        for pair in spaces + items:
            given_children.append(pair[0])
        for pair in spaces + items:
            wanted_children.append(pair[1])
        if rnd.random() < 0.3:
            # No id, or an unknown word: not read.
            ET.SubElement(given_children, "test_item")
            ET.SubElement(given_children, "no_such_item", {"id": "q"})
        return given, wanted

    def document(self, limit):
        self.limit = limit
        for word in ("space", "test_item", "space", "test_item"):
            self.make_style(word)
        given_items, wanted_items = ET.Element("items"), ET.Element("items")
        while self.count < limit:
            given, wanted = self.item(self.rnd.choice(["space", "test_item"]), 0)
            given_items.append(given)
            wanted_items.append(wanted)
        scene = ET.Element("scene")
        styles = ET.SubElement(scene, "styles")
        styles.extend(self.style_elements())
        scene.append(given_items)
        return scene, wanted_items


def canonical(text):
    return ET.canonicalize(xml_data=text, strip_text=True)


def generate(folder, count):
    for n in range(count):
        rnd = random.Random(SEED + n)
        generator = Generator(rnd)
        scene, expected = generator.document(ITEMS_PER_RUN // count + (1 if n < ITEMS_PER_RUN % count else 0))
        ET.ElementTree(scene).write("%s/%d.xml" % (folder, n), encoding="utf-8", xml_declaration=True)
        ET.ElementTree(expected).write("%s/%d.expected" % (folder, n), encoding="utf-8", xml_declaration=True)
    return 0


def first_difference(a, b):
    i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return i, a[max(0, i - 200):i + 200], b[max(0, i - 200):i + 200]


def compare(folder, count):
    failed = 0
    for n in range(count):
        try:
            with open("%s/%d.out" % (folder, n), encoding="utf-8") as f:
                written = canonical(f.read())
        except (OSError, ET.ParseError) as error:
            print("FAILED: document %d: no readable output (%s)" % (n, error))
            failed = 1
            continue
        with open("%s/%d.expected" % (folder, n), encoding="utf-8") as f:
            expected = canonical(f.read())
        if written != expected:
            at, want, got = first_difference(expected, written)
            print("FAILED: document %d differs at %d\n expected: %s\n written:  %s" % (n, at, want, got))
            failed = 1
        else:
            print("document %d: %d characters agree" % (n, len(expected)))
    return failed


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("generate", "compare"):
        print(__doc__)
        return 2
    folder, count = sys.argv[2], int(sys.argv[3])
    return generate(folder, count) if sys.argv[1] == "generate" else compare(folder, count)


if __name__ == "__main__":
    sys.exit(main())
