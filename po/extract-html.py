#!/usr/bin/env python3
"""Writes the page shell's texts (page/index.html) as a gettext template.

The page translates its shell at start the same way this reads it: every text node outside
<script>, <style>, <code> and elements marked translate="no", with its white space collapsed
and trimmed; an element marked data-i18n-html as one text, its markup included; and the
placeholder, aria-label, alt and title attributes. Usage:
extract-html.py index.html output.pot
"""
import html.parser
import re
import sys

SKIPPED = {"script", "style", "code"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}
ATTRIBUTES = ("placeholder", "aria-label", "alt", "title")


def normalize(text):
    return re.sub(r"\s+", " ", text).strip()


class Texts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []  # (tag, skips its content)
        self.found = {}  # text -> first line

    def _skipping(self):
        return any(skip for _, skip in self.stack)

    def _add(self, text):
        text = normalize(text)
        if text and re.search(r"[A-Za-z]", text) and text not in self.found:
            self.found[text] = self.getpos()[0]

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        whole = "data-i18n-html" in attrs
        skip = tag in SKIPPED or attrs.get("translate") == "no" or whole
        if not (skip or self._skipping()):
            for name in ATTRIBUTES:
                if attrs.get(name):
                    self._add(attrs[name])
        if tag not in VOID:
            self.stack.append((tag, skip))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        while self.stack:
            if self.stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        if not self._skipping():
            self._add(data)


def whole_elements(source):
    """The content of each element marked data-i18n-html, as the browser's innerHTML has it."""
    for match in re.finditer(r"<(\w+)[^>]*\bdata-i18n-html\b[^>]*>(.*?)</\1>", source, re.S):
        yield normalize(match.group(2)), source.count("\n", 0, match.start()) + 1


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(source, output):
    parser = Texts()
    with open(source, encoding="utf-8") as f:
        text = f.read()
    parser.feed(text)
    for whole, line in whole_elements(text):
        parser.found.setdefault(whole, line)
    with open(output, "w", encoding="utf-8") as out:
        out.write('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n')
        for text, line in parser.found.items():
            out.write(f"\n#: {source}:{line}\nmsgid {quote(text)}\nmsgstr \"\"\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
