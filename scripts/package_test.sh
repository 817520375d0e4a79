#!/usr/bin/env bash
# Builds the Debian package from a built tree and tries it as an administrator
# would: lintian on it, unpacked into a temporary root (dpkg -x), a sample mail
# directory run through the unpacked boxsweep (which must find its record
# manager and its message file beside its real file), the manual pages
# rendered without warnings, one version everywhere, the documents --help
# names installed, the state directory /var/lib/boxsweep made by the postinst,
# an install under another prefix that writes nothing outside it,
# systemd-analyze verify on the units and on the README's drop-ins where
# systemd is present, and the nightly service's command line run on a sample
# mail directory. Everything it makes is removed at the end.
#
#   scripts/package_test.sh [BUILD_DIR]     default build/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
export LC_ALL=C

work=$(mktemp -d /tmp/boxsweep-package.XXXXXX)
socket_dir=$work/recmgr
mkdir -m 700 "$socket_dir"
export RECMGR_SOCKET=$socket_dir/socket
unset BTRCOMMAND RECMGR_SHARED_SOCKET
finish() {
  # A record manager left by a failed run is stopped, then the work is removed.
  if [ -x "$work/root/usr/bin/recmgr" ]; then
    "$work/root/usr/bin/recmgr" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT

failures=0
check() { # check WHAT COMMAND...: runs the command, counts a failure
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$build/boxsweep_${version}_amd64.deb
[ -f "$deb" ] || deb=$(ls "$build"/boxsweep_"$version"_*.deb)
echo "package: $deb"

# lintian: nothing at all, pedantic and experimental tags included (the
# overrides shipped in the package explain the tags it keeps). Its temporary
# files go into the work directory, which is removed at the end: lintian
# leaves a cache file in its TMPDIR behind.
mkdir "$work/lintian"
tags=$(TMPDIR=$work/lintian lintian -I -E --pedantic "$deb" 2>/dev/null | grep -E '^[EWIPX]: ' || true)
check "lintian finds nothing${tags:+: $tags}" test -z "$tags"
check "the package's version is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
check "its dependencies are worked out ($depends)" grep -q 'libsqlite3' <<<"$depends"

dpkg -x "$deb" "$work/root"
bin=$work/root/usr/bin
# In an empty directory, so that a program that took the option for something
# else would find nothing to change.
mkdir "$work/empty"
for program in boxsweep recmgr ndx mailgen; do
  check "$program --version says $version" \
    test "$(cd "$work/empty" && "$bin/$program" --version 2>/dev/null </dev/null | head -n 1)" = \
    "$program $version"
done

# The programs the packaged units start, and the one boxsweep-nightly starts,
# are in the package.
for unit in boxsweep@.service recmgr.service; do
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$work/root/usr/lib/systemd/system/$unit")
  check "$unit starts $program, a program of the package" test -x "$work/root$program"
done
program=$(sed -n 's/^exec "\([^"]*\)".*/\1/p' "$work/root/usr/lib/boxsweep/boxsweep-nightly")
check "boxsweep-nightly starts $program, a program of the package" test -x "$work/root$program"

# The documents boxsweep --help names are where the package installs them.
help_docs=$(cd "$work/empty" && "$bin/boxsweep" --help </dev/null |
  grep -oE '[^ ]*doc/[^ ]*' | sed 's/[),.;:]*$//' || true)
check "boxsweep --help names its documents" test -n "$help_docs"
for doc in $help_docs; do
  check "boxsweep --help names $doc, a file of the package" \
    sh -c 'case $1 in /usr/share/doc/boxsweep/*) test -f "$2$1" ;; *) false ;; esac' - "$doc" "$work/root"
done

# The state directory of the reports: tmpfiles.d makes it at each boot and the
# postinst at once, root's and its group's only (reports hold message ids);
# the postinst also where systemd-tmpfiles is missing. Run here with DPKG_ROOT,
# as dpkg runs it for an install into another root.
check "tmpfiles.d makes /var/lib/boxsweep root's with mode 0750" \
  grep -qx 'd /var/lib/boxsweep 0750 root root -' "$work/root/usr/lib/tmpfiles.d/boxsweep.conf"
dpkg-deb -e "$deb" "$work/control"
if [ "$(id -u)" = 0 ] && command -v systemd-tmpfiles >/dev/null; then
  mkdir "$work/no-tmpfiles"
  ln -s "$(command -v install)" "$work/no-tmpfiles/install"
  for how in systemd-tmpfiles no-tmpfiles; do
    target=$work/postinst-$how
    mkdir "$target"
    cp -a "$work/root/usr" "$target/"
    if [ "$how" = systemd-tmpfiles ]; then
      DPKG_ROOT=$target "$work/control/postinst" configure
    else
      DPKG_ROOT=$target PATH=$work/no-tmpfiles /bin/sh "$work/control/postinst" configure
    fi
    check "the postinst ($how) makes /var/lib/boxsweep, drwxr-x--- root root" \
      test "$(stat -c '%A %U %G' "$target/var/lib/boxsweep" 2>&1)" = "drwxr-x--- root root"
  done
else
  echo "skipped: the postinst's state directory (it makes a directory of root's; needs root and systemd-tmpfiles)"
fi

# The manual pages, as installed.
mkdir "$work/man"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  gunzip -c "$page" >"$work/man/$(basename "$page" .gz)"
done
check "the manual pages render without warnings" "$root/scripts/check_man.sh" "$work/man"
check "the manual pages carry the version" \
  test "$(grep -l "^\.Os BOXSWEEP $version\$" "$work"/man/*.1 | wc -l)" = 4

make_sample() { # make_sample DIR SEED: the demo's sample, its mail directory DIR/mail
  mkdir "$1"
  "$bin/mailgen" --records 200 --slots 40 --seed "$2" --today 2024-06-20 "$1" >/dev/null
  (
    cd "$1"
    "$bin/recmgr" create mail/E-MAIL.DAT mail.desc >/dev/null
    "$bin/recmgr" load mail.seq mail/E-MAIL.DAT >/dev/null
    "$bin/ndx" create mail/E-MAIL.MSG store.desc >/dev/null
  )
}

# The demo's mail directory through the unpacked programs.
sample=$work/sample
make_sample "$sample" 3
set +e
(cd "$sample/mail" && BOXSWEEP_TODAY=2024-06-20 "$bin/boxsweep" </dev/null >"$work/run.out" 2>"$work/run.err")
code=$?
set -e
check "the unpacked boxsweep ends with exit code 0 (it was $code)" test "$code" = 0
check "it loaded the recmgr beside it and stopped it again" \
  sh -c "! '$bin/recmgr' stop >/dev/null 2>&1 && grep -q '^Packing Ndx File' '$work/run.out'"
"$bin/recmgr" save "$sample/mail/E-MAIL.DAT" "$work/left.seq"
check "the records left are those within their limit" \
  sh -c "'$bin/mailgen' list '$work/left.seq' | awk '{ print \$1 }' | cmp -s - '$sample/kept-ids.txt'"
find "$sample/mail" -maxdepth 1 -type f ! -name 'E-MAIL.DAT*' ! -name E-MAIL.MSG -printf '%f\n' |
  sort >"$work/left-files.txt"
check "the attachment files left are those of the messages that stay" \
  cmp -s "$work/left-files.txt" "$sample/kept-files.txt"

# A store whose structure is malformed makes the sweep explain it from
# talverin.msg: found through the link in the program's directory.
bad=$work/bad
mkdir "$bad"
printf 'structure\n  TO { A } { B } FILELIST\nend\nrecord ZZZZZ\n  x { a } { b } { file X.TXT }\nend\n' \
  >"$bad/store.desc"
cp "$sample/mail.desc" "$bad/"
(cd "$bad" && "$bin/ndx" create e-mail.msg store.desc >/dev/null &&
  "$bin/recmgr" create E-mail.dat mail.desc >/dev/null)
(cd "$bad" && "$bin/boxsweep" </dev/null >/dev/null 2>"$work/bad.err") || true
check "the message file is found beside the real program" \
  grep -q '^BadStruc: The field description' "$work/bad.err"

# An install under another prefix: nothing outside it, the units naming it.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "an install under $prefix writes nothing outside it" \
  sh -c "! grep -v '^$prefix/' '$build/install_manifest.txt'"
check "the units name the programs under the prefix" \
  grep -q "^ExecStart=$prefix/lib/boxsweep/boxsweep" "$prefix/lib/systemd/system/boxsweep@.service"
if command -v systemd-analyze >/dev/null; then
  units=$prefix/lib/systemd/system
  for unit in boxsweep@.service boxsweep@.timer recmgr.socket recmgr.service; do
    check "systemd-analyze verify $unit" \
      env MANPATH="$prefix/share/man" systemd-analyze verify "$units/$unit"
  done
  # The drop-ins and the unit the README shows, put in place as a site would:
  # each code block that follows the line with its mark.
  readme_block() { # readme_block MARK
    awk -v mark="$1" 'found && /^    / { print substr($0, 5); inblock = 1; next }
      found && inblock && /^$/ { print ""; next }
      found && inblock { exit }
      index($0, mark) { found = 1 }' "$root/README.md"
  }
  site=$work/site-units
  mkdir -p "$site/boxsweep@.service.d" "$site/recmgr.service.d"
  cp "$units"/* "$site/"
  readme_block 'on-failure.conf`:' >"$site/boxsweep@.service.d/on-failure.conf"
  readme_block 'failure-mail@.service` sending' >"$site/failure-mail@.service"
  readme_block '(`systemctl edit recmgr.service`)' >"$site/recmgr.service.d/database.conf"
  for file in boxsweep@.service.d/on-failure.conf failure-mail@.service recmgr.service.d/database.conf; do
    check "the README shows $file" grep -q '^\[' "$site/$file"
  done
  verified=$(SYSTEMD_UNIT_PATH=$site: MANPATH="$prefix/share/man" \
    systemd-analyze verify 'boxsweep@srv-mail\x2da.service' recmgr.service 2>&1) || verified+=" (failed)"
  check "systemd-analyze verify finds nothing in the README's drop-ins${verified:+: $verified}" \
    test -z "$verified"
else
  echo "skipped: systemd-analyze verify (no systemd here)"
fi

# The nightly service's command line as systemd runs it: the installed unit's
# ExecStart with %I the instance of a mail directory whose name systemd escapes
# (the "-" of night-a), started in that directory, with the state directory
# (systemd's STATE_DIRECTORY) and node_exporter's directory made here.
make_sample "$work/night-a" 5
maildir=$work/night-a/mail
if command -v systemd-escape >/dev/null; then
  instance=$(systemd-escape --unescape -- "$(systemd-escape --path -- "$maildir")")
else
  instance=${maildir#/}
fi
name=tmp-$(basename "$work" | sed "s/-/_2d/g")-night_2da-mail
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/boxsweep@.service")"
at=
for i in "${!command[@]}"; do
  [ "${command[$i]}" != %I ] || { at=$i; command[$i]=$instance; }
done
check "the service's command line names the instance (%I)" test -n "$at"
check "the service's command line has no specifier but %I (${command[*]})" \
  sh -c '! printf "%s\n" "$@" | grep -q %' - "${command[@]}"
state=$work/state
textfile=$work/node-exporter
mkdir -m 0750 "$state"
mkdir "$textfile"
nightly() { # nightly OUT ERR [WORD...]: the service's command line, its exit code
  local out=$1 err=$2
  shift 2
  (cd "$maildir" && STATE_DIRECTORY=$state BOXSWEEP_METRICS_DIRECTORY=$textfile \
    BOXSWEEP_TODAY=2024-06-20 "$@" </dev/null >"$out" 2>"$err") && echo 0 || echo $?
}
code=$(nightly "$work/night.out" "$work/night.err" "${command[@]}")
check "the service's command line runs the night, exit code 0 (it was $code)" test "$code" = 0
check "the night writes its banner and no line per record to the journal" \
  sh -c 'grep -q "^BOXSWEEP - " "$1" && ! grep -qE "^(Deleting |Retaining |Processing Record )" "$1"' \
  - "$work/night.out"
check "the report of the night is $name.json" grep -qs '"exit_code": 0' "$state/$name.json"
check "the report is kept for the night as $name/2024-06-20.json" \
  test "$(ls "$state/$name" 2>&1)" = 2024-06-20.json
check "the metrics are in boxsweep-$name.prom" \
  grep -qs '^boxsweep_exit_code{.*} 0$' "$textfile/boxsweep-$name.prom"
check "no report nor metrics file is for other users" \
  test -z "$(find "$state" "$textfile" -type f -perm -o=r)"
# node_exporter reads the directory as a user of its own (prometheus), which
# reads a metrics file of root's through its group: the README has the site
# give the directory that group with the setgid bit, so that new files take it.
if [ "$(id -u)" = 0 ]; then
  chgrp nogroup "$textfile" && chmod 2755 "$textfile"
  nightly /dev/null "$work/night.err" "${command[@]}" >/dev/null
  check "in a setgid directory the metrics file is the directory's group's to read" \
    test "$(stat -c '%G %A' "$textfile/boxsweep-$name.prom" 2>&1)" = "nogroup -rw-r-----"
fi
rm -r "$textfile"
code=$(nightly /dev/null "$work/night.err" "${command[@]}")
check "without node_exporter's directory the night still ends 0 (it was $code)" test "$code" = 0
check "and makes no metrics directory" test ! -e "$textfile"

# The names of the night's files, from odd instances: one plain file name in
# the state directory, never a path, a hidden file or a name to quote, and
# never the name of another mail directory's files.
while IFS='|' read -r instance name; do
  [ "$instance" != '<newline>' ] || instance=$'srv/ma\nil'
  rm -rf "$state" && mkdir -m 0750 "$state"
  command[${at:-1}]=$instance
  code=$(nightly /dev/null "$work/names.err" "${command[@]}" --dry-run)
  check "the instance ${instance@Q} names ${name@Q}.json (exit code $code)" \
    test "$(cd "$state" && find . -maxdepth 1 -name '*.json' -printf '%f\n')" = "$name.json"
done <<'EOF_NAMES'
srv/mail-a|srv-mail_2da
srv/mail/a|srv-mail-a
srv/mail_a|srv-mail_5fa
srv//mail/|srv-mail
/|-
srv/my mail/x|srv-my_20mail-x
.hidden/mail|_2ehidden-mail
srv/../etc|srv-..-etc
srv/mail\x2da|srv-mail_5cx2da
<newline>|srv-ma_0ail
EOF_NAMES

echo "files of the package:"
dpkg-deb -c "$deb" | awk '{ print "  " $6 ($7 == "->" ? " -> " $8 : "") }'
if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: every check passed"
