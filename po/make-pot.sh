#!/bin/sh
# Extracts every translatable text into one gettext template: the native code (_, N_ and
# ngettext), the page's modules (the same keywords), the page's shell (extract-html.py) and the
# desktop entry and AppStream metainfo templates.
# Usage: make-pot.sh SOURCE_DIR OUTPUT.pot VERSION -- native files -- page files -- data files
# (file names relative to SOURCE_DIR, so the template's references do not depend on the checkout).
set -eu
source_dir=$1 output=$2 version=$3
shift 4
native="" page="" data="" part=native
for file in "$@"; do
  case $file in
    --) part=$([ $part = native ] && echo page || echo data) ;;
    *) eval "$part=\"\$$part \$file\"" ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$source_dir"
common="--from-code=UTF-8 --add-comments=TRANSLATORS: --package-name=tessary-desktop
  --package-version=$version --msgid-bugs-address=desktop@tessary.org --no-wrap --force-po"
keywords="--keyword=_ --keyword=N_ --keyword=ngettext:1,2"
# shellcheck disable=SC2086 # the lists are words on purpose
{
  xgettext $common $keywords --language=C++ -o "$work/all.pot" $native
  xgettext $common $keywords --language=JavaScript -j -o "$work/all.pot" $page
  python3 po/extract-html.py page/index.html "$work/shell.pot"
  xgettext $common --language=PO -j -o "$work/all.pot" "$work/shell.pot"
  xgettext $common -j -o "$work/all.pot" $data
}
mv "$work/all.pot" "$output"
