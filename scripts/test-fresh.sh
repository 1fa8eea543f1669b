#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's two commands where a newcomer would: on a minimal Debian 12
# made with mmdebstrap from this machine's own apt sources, with nothing of
# this machine but the tree (as a commit would hold it).
#   scripts/test-fresh.sh          the full form: in one fresh root as root
#                                  with no LANG, in another as a user with
#                                  sudo, both README lines each
#   scripts/test-fresh.sh --as root, --as user
#                                  one of the full form's two roots
#   scripts/test-fresh.sh --short  what CI runs: the demo line as root with no
#                                  LANG, then the plain suite as a user
#                                  without sudo, in one fresh root
# Everything lands in build-fresh/ (roots, logs); each root is removed once
# it passed, and kept for a look when it failed. Needs root, or sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
form=full
as="root user"
case "${1:-}" in
  "") ;;
  --short) form=short ;;
  --as) case "${2:-}" in root|user) as=$2 ;; *) form=usage ;; esac ;;
  *) form=usage ;;
esac
[ "$form" != usage ] || { echo "usage: test-fresh.sh [--short | --as root | --as user]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "test-fresh.sh: run it as root, or as a user with sudo" >&2; exit 1; }
  exec sudo "$0" "$@"
fi
work=$root/build-fresh
mkdir -p "$work"
jobs=$(nproc)
started=$SECONDS
timings=()
say() { echo "== fresh Debian 12: $*"; }
fail() { echo "test-fresh.sh: $*" >&2; exit 1; }

if ! command -v mmdebstrap >/dev/null; then
  echo "Installing mmdebstrap (a few seconds)"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

# The README's two commands, as it shows them.
mapfile -t lines < <(awk '/^```sh$/ { inside = 1; next } inside && /^```$/ { exit }
                          inside { sub(/[[:space:]]+#.*$/, ""); if ($0 != "") print }' "$root/README.md")
[ "${#lines[@]}" -eq 2 ] || fail "README.md's first sh block holds ${#lines[@]} commands, not 2"
demo_line=${lines[0]}
test_line=${lines[1]}
case "$demo_line $test_line" in
  *demo.sh*test-all.sh*) ;;
  *) fail "README.md's first sh block is not the demo line and the test line" ;;
esac

# This machine's Debian sources (third-party entries would want their keys).
sources=$work/sources
: >"$sources"
if [ -f /etc/apt/sources.list ]; then
  grep -E '^deb .*debian' /etc/apt/sources.list >>"$sources" || true
fi
for file in /etc/apt/sources.list.d/*.list; do
  [ -e "$file" ] && { grep -E '^deb .*debian' "$file" >>"$sources" || true; }
done
deb822=()
for file in /etc/apt/sources.list.d/*.sources; do
  [ -e "$file" ] && grep -q debian "$file" && deb822+=("$file")
done
mirrors=()
[ -s "$sources" ] && mirrors+=("$sources")
mirrors+=("${deb822[@]}")
[ "${#mirrors[@]}" -gt 0 ] || fail "no Debian entry in /etc/apt/sources.list*"

# One minimal base, made once per run; each root starts from a copy of it.
base=$work/base.tar
trap 'rm -f "$base"' EXIT
say "making a minimal root with mmdebstrap (about a minute)"
t=$SECONDS
mmdebstrap --quiet --variant=minbase --include=ca-certificates bookworm "$base" "${mirrors[@]}" ||
  fail "mmdebstrap failed"
timings+=("base root (mmdebstrap): $((SECONDS - t)) s")

new_root() {  # new_root NAME: a fresh root with the tree in /root/libchapters
  local dir=$work/$1
  rm -rf "$dir" && mkdir -p "$dir"
  tar -C "$dir" -xf "$base"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  "$root/scripts/copy-tree.sh" "$dir/root/libchapters"
  echo "$dir"
}

# Runs a command in ROOT, in mount and PID namespaces of its own, so that
# nothing mounted for it outlives it: proc, sys, dev as a minimal system has
# them, /tmp on the root's own disk as on Debian 12. No variable of this
# machine reaches it but what is given.
in_root() {  # in_root ROOT USER COMMAND
  local dir=$1 user=$2 command=$3
  unshare --mount --pid --fork --propagation private -- bash -c '
    set -e
    dir=$1 user=$2 command=$3
    # The root a mount point of its own: a test-fresh.sh run inside it can
    # then make its own namespaces (a chroot whose / is no mount cannot).
    mount --bind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys" && mount --make-rslave "$dir/sys"
    mount --rbind /dev "$dir/dev" && mount --make-rslave "$dir/dev"
    mount -t tmpfs tmpfs "$dir/dev/shm"
    if [ "$user" = root ]; then
      exec chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/libchapters && $command"
    fi
    exec chroot "$dir" /usr/bin/env -i TERM=dumb PATH=/usr/bin:/bin \
      su - "$user" -c "cd ~/libchapters && $command"
  ' in-root "$dir" "$user" "$command"
}

step() {  # step ROOT USER LABEL COMMAND: runs it, logs it, times it
  local dir=$1 user=$2 label=$3 command=$4 log t
  log=$work/$(basename "$dir")-$(tr 'A-Z' 'a-z' <<<"$label" | tr -cs 'a-z0-9' - | sed 's/-$//').log
  say "$label: $command (log: ${log#"$root"/})"
  t=$SECONDS
  if ! in_root "$dir" "$user" "$command" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$label failed after $((SECONDS - t)) s; the root is kept in ${dir#"$root"/}"
  fi
  timings+=("$label: $((SECONDS - t)) s")
  last_log=$log
  grep -E '^[0-9]+ passed, [0-9]+ failed|tests passed|^== ' "$log" | tail -n 3 || true
}

# After the demo line: the tool is where the demo says, the list command it
# prints to try next runs as printed on the sample it kept, and `man -l`
# shows the manual, as the README promises.
after_demo() {  # after_demo ROOT USER
  local tool try
  tool=$(sed -n 's/^The tool is \(.*\) (built, not installed).*/\1/p' "$last_log")
  [ -n "$tool" ] || fail "the demo does not say where the built tool is"
  try=$(sed -n '/^The tool is /,$ s/^  \(.* list .*\)$/\1/p' "$last_log" | head -n 1)
  case "$try" in
    "$tool list "*) ;;
    *) fail "the demo prints no list command of the tool it names to try (${try:-none})" ;;
  esac
  step "$1" "$2" "the tool where the demo says, its list hint, and its manual" \
    "'$tool' --version && $try | grep -q 'Opening titles' && man -l doc/chapters.1 | grep -q chapters"
}

# What the packages of ROOT take, for the figures of a README line.
installed_size() {  # installed_size ROOT
  in_root "$1" root "dpkg-query -W -f='\${Installed-Size}\n'" |
    awk '{ kb += $1 } END { printf "%d packages, %d MB", NR, kb / 1024 }'
}

add_user() {  # add_user ROOT NAME [sudo]: a user with a copy of the tree
  local dir=$1 name=$2
  in_root "$dir" root "useradd --create-home --shell /bin/bash $name &&
    cp -a /root/libchapters /home/$name/ && rm -rf /home/$name/libchapters/build-* &&
    chown -R $name:$name /home/$name/libchapters" >/dev/null
  if [ "${3:-}" = sudo ]; then
    in_root "$dir" root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo >/dev/null &&
      echo '$name ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/$name && chmod 0440 /etc/sudoers.d/$name" \
      >/dev/null
  fi
}

if [ "$form" = short ]; then
  dir=$(new_root short)
  before=$(installed_size "$dir")
  step "$dir" root "demo line as root, no LANG" "$demo_line"
  timings+=("installed by the demo line: from $before to $(installed_size "$dir")")
  after_demo "$dir" root
  add_user "$dir" newcomer
  step "$dir" newcomer "plain suite as a user without sudo" \
    "scripts/setup-debian.sh && ctest --test-dir \"\$(scripts/build.sh release -DBUILD_TESTING=ON)\" -j $jobs --output-on-failure --no-tests=error"
  rm -rf "$dir"
fi
if [ "$form" = full ] && [[ " $as " == *" root "* ]]; then
  dir=$(new_root as-root)
  step "$dir" root "demo line as root, no LANG" "$demo_line"
  after_demo "$dir" root
  step "$dir" root "test line as root, no LANG" "$test_line"
  rm -rf "$dir"
fi
if [ "$form" = full ] && [[ " $as " == *" user "* ]]; then
  dir=$(new_root as-sudo-user)
  in_root "$dir" root "apt-get update -qq" >/dev/null
  add_user "$dir" newcomer sudo
  step "$dir" newcomer "demo line as a sudo user" "$demo_line"
  after_demo "$dir" newcomer
  step "$dir" newcomer "test line as a sudo user" "$test_line"
  rm -rf "$dir"
fi
rm -f "$base"
say "times"
printf '  %s\n' "${timings[@]}" "whole: $((SECONDS - started)) s on $jobs cores"
echo "fresh-machine tests (${*:-full}): passed"
