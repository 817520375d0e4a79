#!/usr/bin/env bash
# Checks the manual pages in DIR (*.1): mandoc's lint must find nothing of
# warning level or above, man must render each without a message, as lintian
# renders them, and the rendered text must hold no quotation opened inside
# another of its own kind or left open: an enclosure macro such as Ql or Dq
# takes the rest of its line, other Ql words included, which mdoc accepts
# without a word and renders as (‘30, ‘0.5, ‘0’’’).
# Usage: scripts/check_man.sh DIR
set -euo pipefail
dir=$1
status=0
shopt -s nullglob
pages=("$dir"/*.1)
[ ${#pages[@]} -gt 0 ] || { echo "check_man: no manual pages in $dir" >&2; exit 1; }

# Reads the page as mandoc renders it (bold and underline overstrikes taken
# out) and names each line where a quotation mark opens inside an open
# quotation of its kind, closes none, or is still open at the end.
quotes() {
  LC_ALL=C.UTF-8 mandoc -T utf8 "$1" 2>/dev/null | perl -CS -ne '
    BEGIN { %open = ("\x{2018}" => "\x{2019}", "\x{201c}" => "\x{201d}");
            %close = reverse %open; %depth = (); }
    s/.\x08//g;
    chomp;
    for my $mark (split //) {
      if (exists $open{$mark}) {
        print "line $.: a quotation opened inside another: $_\n" if $depth{$mark}++;
      } elsif (exists $close{$mark}) {
        my $kind = $close{$mark};
        if ($depth{$kind}) { $depth{$kind}-- } else { print "line $.: a quotation closed that was not opened: $_\n" }
      }
    }
    END { print "a quotation is still open at the end\n" if grep { $_ } values %depth; }' |
    uniq
}

for page in "${pages[@]}"; do
  lint=$(mandoc -Tlint -Wwarning "$page" 2>&1 || true)
  rendered=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  quoting=$(quotes "$page")
  if [ -n "$lint$rendered$quoting" ]; then
    printf '%s:\n%s\n' "$page" "$(printf '%s\n' "$lint" "$rendered" "$quoting" | sed '/^$/d')" >&2
    status=1
  else
    echo "$(basename "$page"): no warnings"
  fi
done
exit $status
