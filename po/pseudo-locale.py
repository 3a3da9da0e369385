#!/usr/bin/env python3
"""Makes the pseudo translation en@pseudo from the template, to find texts that bypass gettext
and layouts that break with longer texts.

Each text is wrapped in ⟦ ⟧ (inside its leading and trailing line breaks), its ASCII letters become accented look-alikes and its vowels are
doubled (about 40 % longer, as many languages are); {placeholders}, printf directives (%s, %1$d,
%%), HTML tags and entities, and escapes stay as they are. Writes a .po file for msgfmt and the
same catalog as JSON in the form the page's `translations` command answers. Usage:
pseudo-locale.py template.pot output.po output.json
"""
import json
import re
import sys

PLURAL_FORMS = "nplurals=2; plural=(n != 1);"
KEPT = re.compile(r"\{[A-Za-z0-9_]+\}|%(?:\d+\$)?[-+ #0']*\d*(?:\.\d+)?(?:l|ll|z|h)?[a-zA-Z%]"
                  r"|<[^<>]*>|&[#A-Za-z0-9]+;|https?://\S+")
ACCENTED = dict(zip(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "áƀçđéƒĝĥíĵķĺḿñóƥʠŕšťúṽŵẋýžÁƁÇĐÉƑĜĤÍĴĶĹḾÑÓƤɊŔŠŤÚṼŴẊÝŽ"))
VOWELS = set("aeiouAEIOU")


def accent(text):
    return "".join(ACCENTED.get(c, c) * (2 if c in VOWELS else 1) for c in text)


def pseudo(text):
    # Line breaks at either end stay outside the marks: msgfmt checks that they match.
    lead, text, trail = re.fullmatch(r"(\n*)(.*?)(\n*)", text, re.S).groups()
    out, pos = [], 0
    for kept in KEPT.finditer(text):
        out.append(accent(text[pos:kept.start()]))
        out.append(kept.group(0))
        pos = kept.end()
    out.append(accent(text[pos:]))
    return lead + "⟦" + "".join(out) + "⟧" + trail


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b",
           "f": "\f", "v": "\v"}


def unquote(quoted):
    """The text of one quoted .po string."""
    return re.sub(r'\\(.)', lambda m: ESCAPES.get(m.group(1), m.group(1)), quoted.strip()[1:-1])


def entries(path, with_translations=False):
    """(msgid, msgid_plural or None, msgctxt or None) for every entry but the header, and with
    `with_translations` also the list of its msgstr texts."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for block in re.split(r"\n\s*\n", text):
        fields, field = {}, None
        for line in block.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith('"'):
                fields[field] += unquote(line)
                continue
            field, _, rest = line.partition(" ")
            fields[field] = unquote(rest)
        if fields.get("msgid"):
            found = fields["msgid"], fields.get("msgid_plural"), fields.get("msgctxt")
            if with_translations:
                found += ([value for key, value in fields.items() if key.startswith("msgstr")],)
            yield found


def quote(text):
    escaped = (text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
               .replace("\t", "\\t"))
    return f'"{escaped}"'


def main(template, po_path, json_path):
    messages = {}
    with open(po_path, "w", encoding="utf-8") as po:
        po.write('msgid ""\nmsgstr ""\n'
                 '"Project-Id-Version: tessary-desktop\\n"\n'
                 '"PO-Revision-Date: 2026-01-01 00:00+0000\\n"\n'
                 '"Last-Translator: the build\\n"\n'
                 '"Language-Team: none\\n"\n'
                 '"Language: en@pseudo\\n"\n'
                 '"MIME-Version: 1.0\\n"\n'
                 '"Content-Type: text/plain; charset=UTF-8\\n"\n'
                 '"Content-Transfer-Encoding: 8bit\\n"\n'
                 f'"Plural-Forms: {PLURAL_FORMS}\\n"\n')
        for msgid, plural, context in entries(template):
            po.write("\n")
            if context is not None:
                po.write(f"msgctxt {quote(context)}\n")
            po.write(f"msgid {quote(msgid)}\n")
            if plural is None:
                po.write(f"msgstr {quote(pseudo(msgid))}\n")
                if context is None:
                    messages[msgid] = pseudo(msgid)
            else:
                po.write(f"msgid_plural {quote(plural)}\n")
                po.write(f"msgstr[0] {quote(pseudo(msgid))}\nmsgstr[1] {quote(pseudo(plural))}\n")
                if context is None:
                    messages[msgid] = [pseudo(msgid), pseudo(plural)]
    with open(json_path, "w", encoding="utf-8") as out:
        json.dump({"language": "en@pseudo", "plural_forms": PLURAL_FORMS, "messages": messages},
                  out, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main(*sys.argv[1:4])
