#!/usr/bin/env python3
"""Reads an HTML page on standard input and prints its outline as JSON: the document language, the title, each
element that carries an id or a class (tag, attributes, text) in document order, and every nesting fault."""
import json
import sys
from html.parser import HTMLParser

VOID = {"meta", "link", "br", "img", "input", "hr", "rect", "circle", "path", "line", "polyline"}


class Outline(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.doctype = None
        self.lang = None
        self.title = ""
        self.stack = []  # [tag, record or None]
        self.elements = []
        self.faults = []
        self.metas = []

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "html":
            self.lang = attributes.get("lang")
        if tag == "meta":
            self.metas.append(attributes)
        record = None
        if "id" in attributes or "class" in attributes or tag in ("h1", "a", "svg", "section", "main", "p"):
            record = {"tag": tag, "attrs": attributes, "text": "", "parents": [t for t, _ in self.stack]}
            self.elements.append(record)
        if tag not in VOID:
            self.stack.append((tag, record))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID and self.stack and self.stack[-1][0] == tag:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1][0] != tag:
            self.faults.append("unexpected </%s>" % tag)
            return
        self.stack.pop()

    def handle_data(self, data):
        if any(t == "title" for t, _ in self.stack):
            self.title += data
        for _, record in self.stack:
            if record is not None:
                record["text"] += data


parser = Outline()
parser.feed(sys.stdin.read())
parser.close()
for tag, _ in parser.stack:
    parser.faults.append("unclosed <%s>" % tag)
for record in parser.elements:
    record["text"] = " ".join(record["text"].split())
print(json.dumps({"doctype": parser.doctype, "lang": parser.lang, "title": parser.title.strip(),
                  "metas": parser.metas, "elements": parser.elements, "faults": parser.faults}))
