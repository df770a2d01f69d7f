#!/usr/bin/env python3
"""Canonical dump of an XML file as Python's xml.etree reads it.

    xml_peer_dump.py FILE        writes the dump of FILE to standard output

The helper xml_peer_dump.exe writes the same dump from the description
tree; xml_peer_test.sh compares the two.  The dump, in UTF-8, one line each:

    E <depth> <tag>[ <name>="<value>"]...   an element, its attributes sorted
                                            by UTF-16 code units
    T <depth> <text>                        the text between two child
                                            elements (or before the first, or
                                            after the last), depth one below
                                            its element

in document order, the root element at depth 0.  Values and texts escape a
backslash as \\\\, a double quote as \\" and any unit below 0x20 as \\xHH.

What both dumps normalise, and why:
- Texts drop every blank (space, tab, CR, LF) and a text left empty gets no
  line: the tree drops line breaks and the indentation after them, keeps
  other blanks, and turns &nbsp; into a space.
- In attribute values a tab, CR or LF becomes a space, which is XML's
  attribute-value normalisation (the tree keeps them as read).
- Comments, processing instructions and the document type declaration are
  left out: xml.etree keeps none of them, the tree keeps comments as nodes.
  Text around a comment is one text.
- Text outside the root element is left out: xml.etree has no place for it;
  the tree keeps there what follows the first ">" of a document type
  declaration with an internal subset (such as "]>").
- Names keep their prefixes and "xmlns" attributes stay attributes, as the
  tree reads them: the namespace names that xml.etree reports ("{uri}name")
  are turned back into the prefixes in scope.
"""
import sys
import xml.etree.ElementTree as ET

XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"


def escape(text):
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif ord(c) < 0x20:
            out.append("\\x%02X" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def strip_blanks(text):
    return "".join(c for c in (text or "") if c not in " \t\r\n")


def attribute_value(text):
    return text.replace("\t", " ").replace("\r", " ").replace("\n", " ")


def code_units(name):
    return name.encode("utf-16-be")


class Scope:
    """The namespace declarations of an element and those in scope there."""

    def __init__(self, parent, declarations):
        self.declarations = declarations
        self.prefixes = dict(parent.prefixes) if parent else {"xml": XML_NAMESPACE}
        for prefix, uri in declarations:
            self.prefixes[prefix] = uri

    def name(self, qualified, is_attribute):
        if not qualified.startswith("{"):
            return qualified
        uri, local = qualified[1:].split("}", 1)
        if not is_attribute and self.prefixes.get("") == uri:
            return local
        # A name with a namespace and no prefix lies in the default one,
        # which attributes never take; any other has a prefix bound to it.
        for prefix, bound in reversed(list(self.prefixes.items())):
            if prefix and bound == uri:
                return prefix + ":" + local
        return qualified


def dump(path):
    scopes = {}
    stack = []
    pending = []
    root = None
    for event, item in ET.iterparse(path, events=("start-ns", "start", "end")):
        if event == "start-ns":
            pending.append(item)
        elif event == "start":
            scope = Scope(stack[-1] if stack else None, pending)
            pending = []
            scopes[id(item)] = scope
            stack.append(scope)
            if root is None:
                root = item
        else:
            stack.pop()

    lines = []

    def text_line(text, depth):
        stripped = strip_blanks(text)
        if stripped:
            lines.append("T %d %s" % (depth, escape(stripped)))

    def element(node, depth):
        scope = scopes[id(node)]
        attributes = {}
        for prefix, uri in scope.declarations:
            attributes["xmlns:" + prefix if prefix else "xmlns"] = uri
        for name, value in node.attrib.items():
            attributes[scope.name(name, True)] = value
        line = "E %d %s" % (depth, scope.name(node.tag, False))
        for name in sorted(attributes, key=code_units):
            line += ' %s="%s"' % (name, escape(attribute_value(attributes[name])))
        lines.append(line)
        text_line(node.text, depth + 1)
        for child in node:
            element(child, depth + 1)
            text_line(child.tail, depth + 1)

    element(root, 0)
    return "".join(line + "\n" for line in lines)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: xml_peer_dump.py FILE\n")
        return 2
    try:
        text = dump(sys.argv[1])
    except (ET.ParseError, OSError) as error:
        sys.stderr.write("%s: %s\n" % (sys.argv[1], error))
        return 1
    sys.stdout.buffer.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
