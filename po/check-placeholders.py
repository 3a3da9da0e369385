#!/usr/bin/env python3
"""Checks that every translation in the given .po files keeps the {placeholders} of its English
text (a plural form may leave some out, as "the file" does for one): tr_format() and the page's format() fill them by name, so one lost or misspelt shows the
user a gap or a raw {name}. msgfmt --check cannot see them (they are not printf directives).
Usage: check-placeholders.py file.po..."""
import importlib.util
import os
import re
import sys

module_source = importlib.util.spec_from_file_location(
    "pseudo", os.path.join(os.path.dirname(os.path.abspath(__file__)), "pseudo-locale.py"))
pseudo = importlib.util.module_from_spec(module_source)
module_source.loader.exec_module(pseudo)

NAME = re.compile(r"\{([A-Za-z0-9_]+)\}")


def main(paths):
    problems = []
    for path in paths:
        for msgid, plural, _, translations in pseudo.entries(path, with_translations=True):
            wanted = set(NAME.findall(msgid)) | set(NAME.findall(plural or ""))
            for translation in translations:
                found = set(NAME.findall(translation))
                # A plural form may leave the number out ("the file" for one), never add a name.
                if translation and (found - wanted if plural is not None else found != wanted):
                    problems.append(f"{path}: {msgid!r} -> {translation!r}: the placeholders "
                                    f"must be {sorted(wanted)}")
    print("\n".join(problems) or "every translation keeps its placeholders")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
