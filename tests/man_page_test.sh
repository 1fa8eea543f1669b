#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page is clean roff and keeps up with the tool: every long option
# that a --help of the tool prints is described in it, it names the kinds the
# tool edits as the help does, and its header names the tool's version. The
# man page is the source of the strip and set prose: what the help footers
# and the README's tool section repeat of it, they say as it does.
# usage: man_page_test.sh TOOL MAN_PAGE [README]   (exit 77: mandoc is not installed)
set -euo pipefail
tool=${1:?usage: man_page_test.sh TOOL MAN_PAGE [README]}
page=${2:?usage: man_page_test.sh TOOL MAN_PAGE [README]}
readme=${3:-}
if ! command -v mandoc >/dev/null; then
  echo "mandoc is not installed; skipped"
  exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Warnings and worse; mandoc's style hints are left to taste.
lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
[ -z "$lint" ] || fail "mandoc -T lint:"$'\n'"$lint"
# groff is what man(1) and lintian format the page with.
if command -v groff >/dev/null; then
  groff_warnings=$(groff -man -ww -z -K utf8 "$page" 2>&1) || true
  [ -z "$groff_warnings" ] || fail "groff -ww:"$'\n'"$groff_warnings"
fi

# The page as a reader sees it, without the overstrike that marks bold.
text=$(mandoc -T ascii -O width=200 "$page" | sed -e 's/.\x08//g')
for command in "" list strip set split join; do
  # shellcheck disable=SC2086 # no command: the tool's own help
  help=$("$tool" $command --help) || fail "chapters${command:+ $command} --help exits $?"
  # shellcheck disable=SC2013 # options are single words
  for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -qwF -- "$option" <<<"$text" ||
      fail "chapters${command:+ $command} --help prints $option; the man page does not describe it"
  done
done

# The kinds the tool edits come from its one table, through its help: the
# page names each family's extensions as the help does, in both of its lists.
strip_help=$("$tool" strip --help)
for family in MP4-family Matroska; do
  names=$(grep -oE -- "$family \([^)]*\)" <<<"$strip_help" | head -n 1 | sed -E 's/.*\((.*)\)/\1/')
  if [ -z "$names" ]; then
    fail "chapters strip --help names no $family extensions"
    continue
  fi
  grep -qF -- "($names)" <<<"$text" || fail "the man page does not list the $family extensions as the help does: $names"
  grep -qF -- "${names// /, }" <<<"$text" ||
    fail "the man page's IN PLACE does not list the $family extensions as the help does: ${names// /, }"
done

# What the three texts repeat, each as a pattern over the text in lower case
# with its lines joined: a fact one of them drops or words apart fails here.
flat() { tr '\n' ' ' | tr -d '`*' | tr '[:upper:]' '[:lower:]' | sed -E 's/ +/ /g'; }
page_flat=$(flat <<<"$text")
readme_flat=""
[ -z "$readme" ] || readme_flat=$(sed -n '/^## The command-line tool/,/^## /p' "$readme" | flat)
check_repeated() {
  local command=$1 help_flat pattern
  help_flat=$("$tool" "$command" --help | flat)
  shift
  for pattern in "$@"; do
    grep -qE -- "$pattern" <<<"$page_flat" || fail "the man page does not say /$pattern/ of $command"
    grep -qE -- "$pattern" <<<"$help_flat" || fail "chapters $command --help does not say /$pattern/ as the man page does"
    [ -z "$readme" ] || grep -qE -- "$pattern" <<<"$readme_flat" ||
      fail "the README's tool section does not say /$pattern/ of $command as the man page does"
  done
}
check_repeated strip 'temporary file' 'renamed into place' 'file without chapters' 'read-only' \
  'symbolic link stays a link' 'hard links' '\.name\.chapters-xxxxxx'
check_repeated set 'chpl' 'quicktime chapter track' 'millisecond' 'chapters element' 'void' 'seekhead' \
  'temporary file' 'utf-8' 'chpl box holds the first 255 chapters and the chapter track all of them; with more, a warning'
# The README names each family's extensions as the help does.
if [ -n "$readme" ]; then
  for family in MP4-family Matroska; do
    names=$(grep -oE -- "$family \([^)]*\)" <<<"$strip_help" | head -n 1 | sed -E 's/.*\((.*)\)/\1/')
    grep -qF -- "($names)" "$readme" || fail "the README does not list the $family extensions as the help does: $names"
  done
fi

version=$("$tool" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
header=$(grep -m 1 '^\.TH ' "$page")
grep -qF "libchapters $version\"" <<<"$header" ||
  fail "the tool is version $version; the man page says: $header"

if [ "$failures" -gt 0 ]; then exit 1; fi
also=""
[ -z "$readme" ] || also=" and the README"
echo "man page: clean, describes every option of the tool's help, and agrees with what the help$also repeat of it"
