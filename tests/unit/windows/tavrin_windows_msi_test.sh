#!/usr/bin/env bash
# tavrin.msi under Wine: a quiet install puts tavrin.exe in Program Files,
# the example configuration in its working directory and a shortcut that
# starts it from there in the all-users Startup folder; the installed agent
# runs from there and logs; a quiet uninstall removes all of it and keeps
# the logs and the configuration. The same installer as the next release
# (NEXT_MSI) upgrades it in place; an uninstall keeps an edited configuration.
#
# Usage: tavrin_windows_msi_test.sh WINE_RUN PREFIX MSI EXAMPLE_CONFIG NEXT_MSI
set -euo pipefail
wine_run=$1 prefix=$2 msi=$3 example=$4 next_msi=$5
root=$(mktemp -d)
pid=
installed=
drive=$prefix/drive_c
msi_w=$(WINEPREFIX=$prefix WINEDEBUG=-all winepath -w "$msi")
next_msi_w=$(WINEPREFIX=$prefix WINEDEBUG=-all winepath -w "$next_msi")
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$installed" ] && "$wine_run" "$prefix" msiexec /x "$installed" /qn < /dev/null || true
  # The logs that the uninstall keeps, so that the next run starts clean.
  rm -rf "$drive/ProgramData/Tavrin" "$root"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- files"; find "$drive/Program Files/Tavrin" "$drive/ProgramData/Tavrin" 2>/dev/null || true
  echo "--- agent output"; cat "$root/agent.out" 2>/dev/null || true
  exit 1
}

program="$drive/Program Files/Tavrin/tavrin.exe"
run_dir="$drive/ProgramData/Tavrin/run"
logs="$drive/ProgramData/Tavrin/logs"
link="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp/Tavrin.lnk"
reg_key='HKLM\Software\Tavrin'
reg() { WINEPREFIX=$prefix WINEDEBUG=-all wine reg "$@" > /dev/null 2>&1; }

rm -rf "$drive/ProgramData/Tavrin"
"$wine_run" "$prefix" msiexec /i "$msi_w" /qn < /dev/null || fail "msiexec /i"
installed=$msi_w
[ -f "$program" ] || fail "no $program"
cmp -s "$example" "$run_dir/Tavrin-Config.xml" || fail "the example configuration is not in $run_dir"
[ -f "$link" ] || fail "no start-up shortcut $link"
# The shortcut starts the installed program in the configuration's directory.
strings "$link" | grep -qiF 'C:\Program Files\Tavrin\tavrin.exe' || fail "the shortcut's target"
strings -el "$link" | grep -qiF 'C:\ProgramData\Tavrin\run' || fail "the shortcut's working directory"

# As the shortcut starts it: the configuration's ../logs/ is ProgramData\Tavrin\logs.
cd "$run_dir"
"$wine_run" "$prefix" "$program" > "$root/agent.out" 2>&1 < /dev/null &
pid=$!
for _ in $(seq 1 600); do
  grep -qsF "Tavrin Starts" "$logs"/*.log && break
  sleep 0.1
done
grep -qsF "Tavrin Starts" "$logs"/*.log || fail "no log with 'Tavrin Starts' in $logs"
kill -INT "$pid"
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the agent did not end after kill -INT"
wait "$pid" || true
pid=
cd "$root"

# The next release replaces the installed one in place: uninstalling it
# then removes the program, so no older product is left holding it. (Whether
# an edited configuration survives the upgrade is Windows Installer's rule
# for unversioned files, a file modified after its creation is kept, which
# Wine does not follow: not checked here.)
"$wine_run" "$prefix" msiexec /i "$next_msi_w" /qn < /dev/null || fail "msiexec /i of the next release"
installed=$next_msi_w
[ -f "$program" ] && [ -f "$link" ] || fail "the upgrade left no program or shortcut"
[ -f "$run_dir/Tavrin-Config.xml" ] || fail "the upgrade left no configuration"
# The administrator edits the configuration; the uninstall keeps it.
printf '<!-- edited on this machine -->\n' >>"$run_dir/Tavrin-Config.xml"
cp "$run_dir/Tavrin-Config.xml" "$root/edited.xml"

"$wine_run" "$prefix" msiexec /x "$next_msi_w" /qn < /dev/null || fail "msiexec /x"
installed=
[ ! -e "$drive/Program Files/Tavrin" ] || fail "Program Files\\Tavrin left behind (an older product still installed?)"
cmp -s "$root/edited.xml" "$run_dir/Tavrin-Config.xml" || fail "the uninstall did not keep the edited configuration"
[ ! -e "$link" ] || fail "the start-up shortcut left behind"
if reg query "$reg_key"; then fail "$reg_key left behind"; fi
# Nothing but the logs and the configuration.
left=$(cd "$drive/ProgramData/Tavrin" && find . -mindepth 1 | sort)
[ "$(grep -cv -e '^\./logs' -e '^\./run$' -e '^\./run/Tavrin-Config\.xml$' <<<"$left")" -eq 0 ] ||
  fail "left behind: $left"
grep -qsF "Tavrin Starts" "$logs"/*.log || fail "the logs were not kept"
echo "tavrin.msi installed, ran, was upgraded in place and uninstalled, keeping the logs and the edited configuration"
