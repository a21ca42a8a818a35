#!/bin/bash
# Runs the program on a virtual screen (Xvfb, 1600 x 1000 at 96 dpi) as an
# operator would, drives it with xdotool and writes what a person sees:
#
#     scripts/screenshots.sh [output folder]       (default: build/screenshots)
#
# A batch of twelve pages (the sample batch of samples/ twice, from its folder
# of unprocessed images) runs with eight thumbnails; then the window is shown
# in modes 8, 4, 2, 1 and 0, About, the licences, a second batch with one
# thumbnail, and the window in a right-to-left language (a test string table
# whose string 1000 is Arabic). Then the batch dialog in the default and the
# full configuration, with the folder source, "Unprocessed", no scanner found
# and right to left; the wait dialog while the simulated scanner opens slowly,
# the batch dialog with that scanner open, and the scanner list with an
# installed package and the connected scanner. Last, a new user's way: the
# scanner chosen in Batch..., its package installed through Scanners... and
# the picker, a profile chosen in the list and another in the driver's own
# settings window (shot, closed with OK), a batch started with its pages and
# four thumbnails, and the choices found again after a restart. For every shot the layout dump
# (VELLUM_LAYOUT_DUMP) is checked against the templates of vellum/res and an
# overlay of the expected rectangles is written beside it; every thumbnail is
# compared with ImageMagick's chain on the saved file (-sample 50% with
# -define sample:offset=50x100 at half size, then -scale to the drawn size).
# Any mismatch fails the script.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh --tests || exit 1
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache} CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
command -v ccache >/dev/null || unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake --preset release -DVELLUM_BENCH=OFF >/dev/null || exit 1
cmake --build --preset release --target vellum vellum_regset -j "$(nproc)" >/dev/null || exit 1
build=$root/build/release

shots=${1:-$root/build/screenshots}
case "$shots" in /*) ;; *) shots="$root/$shots" ;; esac
mkdir -p "$shots"
run=$(mktemp -d "$root/build/screenshots-run.XXXXXX")
failures=0
fail() {
  echo "screenshots: FAIL: $*" >&2
  failures=$((failures + 1))
}
# Every outside tool this script waits on ends within a minute: one that
# hangs fails its check instead of holding the run (a "timeout N tool" of its
# own keeps its shorter limit).
for tool in import convert identify compare xdotool; do
  eval "$tool() { timeout -k 5 60 $(command -v $tool || echo $tool) \"\$@\"; }"
done

# The machine-wide data, the user's folders and a batch of twelve pages.
mkdir -p "$run/appdata/vpl_vexor/vellum/vellum" "$run/appdata/vpl_vexor/vellum_files/packages" "$run/logs" "$run/runtime" \
  "$run/in" "$run/config" "$run/data" "$run/dump"
chmod 700 "$run/runtime"
printf '[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\n' >"$run/appdata/vpl_vexor/vellum/vellum/const.ini"
cp samples/packages/*.sn.vxp "$run/appdata/vpl_vexor/vellum_files/packages/"
cp samples/batch/_settings.xml "$run/in/"
: >"$run/in/_files.txt"
n=0
for round in 1 2; do
  for page in 000000001.A 000000001.B 000000002.A 000000002.B 000000003.A 000000003.B; do
    n=$((n + 1))
    side=B
    [ $((n % 2)) = 1 ] && side=A
    name=$(printf '%09d.%s.jpg' $(((n + 1) / 2)) "$side")
    cp "samples/batch/$page.jpg" "$run/in/$name"
    cp "samples/batch/$page.jpg.xml" "$run/in/$name.xml"
    printf '%s\r\n' "$name" >>"$run/in/_files.txt"
  done
done
pages=$n

export XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_STATE_HOME="$run/state" XDG_CACHE_HOME="$run/cache" \
  XDG_RUNTIME_DIR="$run/runtime" VPL_APPDATADIR="$run/appdata" VPL_LOGDIR="$run/logs" VELLUM_LAYOUT_DUMP="$run/dump"
unset WAYLAND_DISPLAY

# A virtual screen on a free display number.
exec 5>"$run/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -dpi 96 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$run/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$run/display")"
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT

dump="$run/dump/window-100.json"
# Waits until the jq test holds on a window's dump.
wait_json() { # dump file, jq test
  for _ in $(seq 600); do
    [ -s "$1" ] && jq -e "$2" "$1" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "the window never showed: $2"
  return 1
}
# The same on the main window's dump.
wait_dump() {
  wait_json "$dump" "$1"
}
# Clicks a toolbar button by its command (its place from the dump).
click_button() {
  local geometry x y
  geometry=$(jq -r --argjson id "$1" '[.window[1] - .client[1]] + (.toolbars[].buttons[] | select(.id == $id) | .shown) | @tsv' "$dump")
  read -r menu l t r b <<<"$geometry"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + (l + r) / 2)) $((Y + menu + (t + b) / 2)) click 1
}
start_program() { # environment of the program: NAME=value ...
  rm -f "$run/dump/"*.json
  env "$@" "$build/vellum" >>"$run/vellum.out" 2>&1 &
  program=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --class vellum | head -1)
  [ -n "$wid" ] || { fail "no window"; return 1; }
  wait_dump '.toolbars | length == 2'
}
stop_program() {
  kill "$program" 2>/dev/null
  wait "$program" 2>/dev/null
  program=
}
run_batch() { # pages
  click_button 200
  wait_dump "(.controls[] | select(.id == 701) | .text | endswith(\" $1\")) and (.toolbars[0].buttons[0].enabled)"
}
shot() { # name
  sleep 0.3
  import -window "$wid" "$shots/$1.png" || fail "no screenshot $1"
  cp "$dump" "$shots/$1.json"
}

# The layout against the templates, the thumbnails against ImageMagick; an
# overlay of the expected rectangles for a person to look at.
check() { # name, saved files in the order they were shown, or nothing
  local name=$1
  shift
  python3 - "$root/vellum/res/vellumres.cpp" "$shots/$name.json" "$shots/$name.png" "$shots/$name-overlay.png" "$run" "$@" <<'PY' || fail "$name"
import json, re, subprocess, sys
res, dumpfile, shot, overlay, run = sys.argv[1:6]
saved = sys.argv[6:]
d = json.load(open(dumpfile))
text = open(res).read()
block = re.search(r"s_acontrol100\[\] = \{(.*?)\n\};", text, re.S).group(1)
tpl = {int(m[0]): tuple(int(v) for v in m[1:]) for m in re.findall(r"\{(\d+), UI_\w+, (\d+), (\d+), (\d+), (\d+),", block)}
bx, by = d["base"]
def muldiv(a, b, c):
    return (a * b + c // 2) // c
def mapped(x, y, cx, cy):
    return [muldiv(x, bx, 4), muldiv(y, by, 8), muldiv(x + cx, bx, 4), muldiv(y + cy, by, 8)]
cw, ch = d["client"]
menu = d["window"][1] - ch
ctl = {c["id"]: c for c in d["controls"]}
errors = []
def expect(what, got, want):
    if got != want:
        errors.append("%s: %s, expected %s" % (what, got, want))
expect("700", ctl[700]["rect"], mapped(*tpl[700]))
t = mapped(*tpl[701])
expect("701", ctl[701]["rect"], [t[0], ch - 1 - (t[3] - t[1]), t[2], ch - 1])
expect("702", ctl[702]["rect"], [t[2] + 4, ch - 1 - (t[3] - t[1]), cw, ch - 1])
for tb in d["toolbars"]:
    expect("toolbar %d bottom" % tb["id"], tb["rect"][3], ctl[700]["rect"][3])
rtl = d["rtl"]
def shown(r):
    return [cw - r[2], r[1], cw - r[0], r[3]] if rtl else r
for c in d["controls"] + d["children"] + d["toolbars"]:
    if c["visible"] and c.get("id") != 700:
        expect("shown %s" % c.get("id"), c["shown"], shown(c["rect"]))
n = len(d["children"])
top, bottom = ctl[700]["rect"][3], ctl[702]["rect"][1]
half, quarter, middle = (cw + 1) // 2, (cw + 1) // 4, top + (bottom - top + 1) // 2
def rule(i):
    if n == 1: return [0, top, cw, bottom]
    if n == 2: return [i * half, top, (i + 1) * half, bottom]
    if n == 4: return [i * half, top, (i + 1) * half, middle] if i < 2 else [(i - 2) * half, middle, (i - 1) * half, bottom]
    return [i * quarter, top, (i + 1) * quarter, middle] if i < 4 else [(i - 4) * quarter, middle, (i - 3) * quarter, bottom]
draw = []
for i, c in enumerate(d["children"]):
    expect("thumbnail %d" % i, c["rect"], rule(i))
    r = shown(rule(i))
    draw += ["-stroke", "red", "-draw", "rectangle %d,%d %d,%d" % (r[0], r[1] + menu, r[2] - 1, r[3] - 1 + menu)]
for i in (700, 701, 702):
    r = shown(ctl[i]["rect"])
    draw += ["-stroke", "lime", "-draw", "rectangle %d,%d %d,%d" % (r[0], r[1] + menu, r[2] - 1, r[3] - 1 + menu)]
subprocess.run(["convert", shot, "-fill", "none"] + draw + [overlay], check=True, timeout=60)
# Thumbnails: the file shown in window i, reduced as the program reduces it
# (half size with four or eight windows), scaled to the drawn size.
def place(W, H, w, h):
    if W / H > w / h:
        cx = muldiv(H, w, h)
        return abs(cx - W) // 2, 0, cx, H
    cy = muldiv(W, h, w)
    return 0, abs(cy - H) // 2, W, cy
for i, f in enumerate(saved):
    c = d["children"][i]
    r = shown(c["rect"])
    W, H = r[2] - r[0] - 6, r[3] - r[1] - 6
    w, h = (int(v) for v in subprocess.run(["identify", "-format", "%w %h", f], capture_output=True, text=True, timeout=60).stdout.split())
    half_size = n >= 4 and w / 300 >= 0.5 and h / 300 >= 0.5
    if half_size:
        w, h = w // 2, h // 2
    x, y, pw, ph = place(W, H, w, h)
    want = "PNG24:%s/want%d.png" % (run, i)
    chain = ["convert", f] + (["-define", "sample:offset=50x100", "-sample", "50%"] if half_size else []) + ["-scale", "%dx%d!" % (pw, ph), want]
    subprocess.run(chain, check=True, timeout=60)
    got = "PNG24:%s/got%d.png" % (run, i)
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (pw, ph, r[0] + 3 + x, r[1] + 3 + y + menu), "+repage", got], check=True, timeout=60)
    out = subprocess.run(["compare", "-metric", "PSNR", got, want, "null:"], capture_output=True, text=True, timeout=60).stderr.strip()
    psnr = 1000.0 if out.startswith("inf") else float(out.split()[0])
    print("  thumbnail %d: %s, PSNR %s dB" % (i, f.rsplit("/", 1)[-1], out.split()[0]))
    if psnr < 40:
        errors.append("thumbnail %d PSNR %.1f dB" % (i, psnr))
for e in errors:
    print("  " + e, file=sys.stderr)
sys.exit(1 if errors else 0)
PY
}

echo "=== a batch of $pages pages with eight thumbnails"
"$build/tools/vellum_regset" s:Source=savebatch "s:SrcFolder=$run/in" "s:DestFolder=$run/out" i:DestFmt=2 b:ShowOnScan=0 i:DisplayWindows=8 ||
  fail "remembered choices"
start_program
run_batch "$pages"
mapfile -t saved < <(ls "$run/out"/*.tif | sort)
[ "${#saved[@]}" = "$pages" ] || fail "${#saved[@]} files saved of $pages"
# Window i shows the last image that went to it: pages 9 to 12 in the
# first row, 5 to 8 in the second.
shot mode8
check mode8 "${saved[8]}" "${saved[9]}" "${saved[10]}" "${saved[11]}" "${saved[4]}" "${saved[5]}" "${saved[6]}" "${saved[7]}"
for mode in 4:207 2:205 1:206 0:204; do
  click_button "${mode#*:}"
  wait_dump ".children | length == ${mode%:*}"
  shot "mode${mode%:*}"
  check "mode${mode%:*}"
done

echo "=== About and the licences"
click_button 209
about=$(timeout 30 xdotool search --sync --onlyvisible --name "^About " | head -1)
sleep 0.5
import -window "$about" "$shots/about.png" || fail "About"
about_dump="$run/dump/window-103.json"
[ -s "$about_dump" ] && jq -e '(.controls[] | select(.id == 500) | .text | length > 0)' "$about_dump" >/dev/null || fail "About has no rights notice"
geometry=$(jq -r '[.window[1] - .client[1]] + (.controls[] | select(.id == 503) | .shown) | @tsv' "$about_dump")
read -r menu l t r b <<<"$geometry"
eval "$(xdotool getwindowgeometry --shell "$about")"
xdotool mousemove $((X + (l + r) / 2)) $((Y + menu + (t + b) / 2)) click 1
licences=$(timeout 30 xdotool search --sync --onlyvisible --name "3rd Party Licenses" | head -1)
sleep 0.5
import -window "$licences" "$shots/licences.png" || fail "licences"
grep -q "libjpeg-turbo" "$run/dump/window-104.json" || fail "the licences do not name libjpeg-turbo"
# Escape closes the licences, then About (each has the focus in turn).
xdotool key Escape
sleep 0.3
xdotool key Escape
stop_program

echo "=== a batch with one thumbnail"
"$build/tools/vellum_regset" "s:DestFolder=$run/out1" i:DisplayWindows=1 || fail "remembered choices"
start_program
run_batch "$pages"
mapfile -t saved1 < <(ls "$run/out1"/*.tif | sort)
shot batch1
check batch1 "${saved1[$((pages - 1))]}"
stop_program

echo "=== right to left"
cat >"$run/arabic.txt" <<'TXT'
1000 ar_arb
1100 دفعة
1101 ابدأ
1102 توقف
1103 الإعدادات
1106 وضع العرض
1112 حول...
1702 المجموع:
TXT
"$build/tools/vellum_regset" "s:DestFolder=$run/out2" i:DisplayWindows=4 || fail "remembered choices"
start_program LANG=ar_SA.UTF-8 LC_ALL= LC_MESSAGES= VELLUM_STRING_TABLE="0x0401:$run/arabic.txt"
jq -e '.rtl' "$dump" >/dev/null || fail "the window is not laid out right to left"
run_batch "$pages"
mapfile -t saved2 < <(ls "$run/out2"/*.tif | sort)
shot rtl
check rtl "${saved2[8]}" "${saved2[9]}" "${saved2[10]}" "${saved2[11]}"
stop_program

# A dialog's layout against its template: every visible control keeps the
# template's columns and width in dialog units mapped to pixels, is at most as
# tall, stands no lower than the template puts it, and is shown mirrored when
# the dialog is right to left.
check_dialog() { # template id, name
  python3 - "$root/vellum/res/vellumres.cpp" "$1" "$shots/$2.json" <<'PY' || fail "$2"
import json, re, sys
res, tid, dumpfile = sys.argv[1:4]
d = json.load(open(dumpfile))
block = re.search(r"s_acontrol%s\[\] = \{(.*?)\n\};" % tid, open(res).read(), re.S).group(1)
tpl = {int(m[0]): tuple(int(v) for v in m[1:]) for m in re.findall(r"\{(\d+), UI_\w+, (\d+), (\d+), (\d+), (\d+),", block)}
bx, by = d["base"]
def muldiv(a, b, c):
    return (a * b + c // 2) // c
cw, ch = d["client"]
errors = []
for c in d["controls"]:
    if not c["visible"] or c["id"] not in tpl:
        continue
    x, y, cx, cy = tpl[c["id"]]
    want = [muldiv(x, bx, 4), muldiv(y, by, 8), muldiv(x + cx, bx, 4), muldiv(y + cy, by, 8)]
    r = c["rect"]
    if r[0] != want[0] or r[2] != want[2] or r[1] > want[1] or r[3] - r[1] > want[3] - want[1] or r[3] > ch:
        errors.append("%d at %s, template %s" % (c["id"], r, want))
    shown = [cw - r[2], r[1], cw - r[0], r[3]] if d["rtl"] else r
    # A drop-down list shows one line of its template height.
    if c["kind"] == "combobox" and c["shown"][3] <= shown[3]:
        shown = shown[:3] + [c["shown"][3]]
    if c["shown"] != shown:
        errors.append("%d shown at %s, expected %s" % (c["id"], c["shown"], shown))
for e in errors:
    print("  " + e, file=sys.stderr)
sys.exit(1 if errors else 0)
PY
}
dialog_shot() { # template id, window name, shot name
  local w
  w=$(timeout 30 xdotool search --sync --onlyvisible --name "$2" | head -1)
  [ -n "$w" ] || { fail "no window $2 for $3"; return 1; }
  for _ in $(seq 100); do [ -s "$run/dump/window-$1.json" ] && break; sleep 0.1; done
  sleep 0.5
  import -window "$w" "$shots/$3.png" || fail "no screenshot $3"
  cp "$run/dump/window-$1.json" "$shots/$3.json"
  check_dialog "$1" "$3"
}
# The batch dialog: the simulated scanner from a folder of our own.
mkdir -p "$run/ds"
cp "$build/files/twain/VexorSim.ds" "$run/ds/"
export TWAINDSM_DSDIR="$run/ds"
ini="$run/appdata/vpl_vexor/vellum/vellum/const.ini"
open_batch() { # shot name
  rm -f "$run/dump/window-101.json"
  click_button 202
  dialog_shot 101 "^Batch Settings" "$1"
  xdotool key Escape
  sleep 0.3
}
echo "=== the batch dialog: default configuration, no scanner found"
printf '[dsIdentity]\n' >"$ini"
printf 'feeder=%s\nserial=SIM0002\n' "$run/in" >"$run/ds/VexorSim.conf"
"$build/tools/vellum_regset" s:Source= b:ShowOnScan=1 i:DestFmt=1 "s:DestFolder=$run/out3" || fail "remembered choices"
start_program
open_batch batch-default
stop_program
echo "=== the batch dialog: full configuration, folder source, Unprocessed"
printf '[dsIdentity]\nAllowBatchSource=1\nAllowBatchSave=1\nAllowAdobeRGB=1\nAllowCompressed=1\n' >"$ini"
"$build/tools/vellum_regset" s:Source=savebatch "s:SrcFolder=$run/in" i:DestFmt=2 || fail "remembered choices"
start_program
open_batch batch-folder
stop_program
"$build/tools/vellum_regset" i:DestFmt=99 || fail "remembered choices"
start_program
open_batch batch-unprocessed
stop_program
echo "=== the wait dialog, the batch dialog with the scanner, the scanner list"
printf '[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\nAllowSimulation=1\nSourceName=Vexor Sheetcraft Sim\nSourceModelDir=vpl_sim\n' >"$ini"
printf 'feeder=%s\nserial=SIM0002\nopenms=4000\nprofiles=Default,Archive,Photo\n' "$run/in" >"$run/ds/VexorSim.conf"
"$build/tools/vellum_regset" "s:Source=Vexor Sheetcraft Sim" i:DestFmt=1 || fail "remembered choices"
start_program
rm -f "$run/dump/window-101.json" "$run/dump/window-105.json"
click_button 202
# The wait dialog: the program is busy opening the scanner, so it is found on
# the screen and measured against its template there.
w=
for _ in $(seq 200); do
  w=$(xdotool search --onlyvisible --class vellum 2>/dev/null | grep -vx "$wid" | head -1)
  [ -n "$w" ] && break
  sleep 0.05
done
if [ -n "$w" ]; then
  sleep 0.5
  import -window "$w" "$shots/wait.png" || fail "no screenshot wait"
  eval "$(xdotool getwindowgeometry --shell "$w")"
  read -r bx by <<<"$(jq -r '.base | @tsv' "$dump")"
  [ "$WIDTH" = $(((233 * bx + 2) / 4)) ] && [ "$HEIGHT" = $(((72 * by + 4) / 8)) ] || fail "the wait dialog is ${WIDTH}x$HEIGHT"
else
  fail "no wait dialog while the scanner opens"
fi
dialog_shot 101 "^Batch Settings" batch-scanner
xdotool key Escape
sleep 0.3
rm -f "$run/dump/window-102.json"
click_button 203
dialog_shot 102 "^Scanners" scanners
jq -e '(.controls[] | select(.id == 400) | .items) == ["SIM0002\t--", "SIM0001\tInstalled"]' "$shots/scanners.json" >/dev/null ||
  fail "the scanner list does not show the connected scanner first and the installed package"
xdotool key Escape
sleep 0.3
stop_program
echo "=== the batch dialog right to left"
printf '[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\n' >"$ini"
"$build/tools/vellum_regset" s:Source=savebatch || fail "remembered choices"
LANG=ar_SA.UTF-8 LC_ALL= LC_MESSAGES= VELLUM_STRING_TABLE="0x0401:$run/arabic.txt" start_program
open_batch batch-rtl
jq -e '.rtl' "$shots/batch-rtl.json" >/dev/null || fail "the batch dialog is not right to left"
stop_program

echo "=== a new user: the scanner, its package, a profile, the driver's settings window, a batch, a restart"
# The simulated scanner alone, without its package; the choices of a first start.
printf '[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\nAllowSimulation=1\nSourceName=Vexor Sheetcraft Sim\nSourceModelDir=vpl_sim\n' >"$ini"
packages="$run/appdata/vpl_vexor/vellum_files/packages"
rm -f "$packages/SIM0001.sn.vxp"
mkdir -p "$run/feeder" "$run/out5"
cp samples/batch/*.jpg "$run/feeder/"
printf 'feeder=%s\nduplex=1\nserial=SIM0001\nprofiles=Default,Archive,Photo\n' "$run/feeder" >"$run/ds/VexorSim.conf"
"$build/tools/vellum_regset" s:Source= s:SrcProfile= b:ShowOnScan=1 i:DestFmt=1 i:DisplayWindows=0 || fail "remembered choices"
batch101="$run/dump/window-101.json"
scanners102="$run/dump/window-102.json"
# Clicks a control of a dialog (its place from the dialog's dump).
click_control() { # window, dump file, control id
  local geometry
  geometry=$(jq -r --argjson id "$3" '[.window[1] - .client[1]] + (.controls[] | select(.id == $id) | .shown) | @tsv' "$2")
  read -r menu l t r b <<<"$geometry"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + (l + r) / 2)) $((Y + menu + (t + b) / 2)) click 1
}
# Waits until no visible window has that name.
wait_gone() { # window name
  for _ in $(seq 300); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "$1 never went away"
}
start_program
# Four thumbnails, chosen on the toolbar.
click_button 207
wait_dump '.children | length == 4'
# Batch...: the one scanner is chosen and opens; it has no package yet.
rm -f "$batch101"
click_button 202
bw=$(timeout 60 xdotool search --sync --onlyvisible --name "^Batch Settings" | head -1)
wait_json "$batch101" '(.controls[] | select(.id == 301) | .text == "Vexor Sheetcraft Sim") and (.controls[] | select(.id == 302) | .text == "*** no configuration package found ***")'
# The destination typed into its field, then OK.
click_control "$bw" "$batch101" 314
xdotool key ctrl+a
xdotool type --delay 5 "$run/out5"
click_control "$bw" "$batch101" 1
wait_gone "^Batch Settings"
# Scanners...: the connected scanner without a package; Install Configuration
# Package... and the package of samples/ typed into the picker.
rm -f "$scanners102"
click_button 203
sw=$(timeout 30 xdotool search --sync --onlyvisible --name "^Scanners" | head -1)
wait_json "$scanners102" '(.controls[] | select(.id == 400) | .items) == ["SIM0001\t--"]'
click_control "$sw" "$scanners102" 403
pw=$(timeout 30 xdotool search --sync --onlyvisible --name "^Select Configuration Package" | head -1)
[ -n "$pw" ] || fail "no picker for the package"
xdotool key ctrl+a
xdotool type --delay 5 "$root/samples/packages/SIM0001.sn.vxp"
xdotool key Return
wait_json "$scanners102" '(.controls[] | select(.id == 400) | .items) == ["SIM0001\tInstalled"]'
cmp -s "$root/samples/packages/SIM0001.sn.vxp" "$packages/SIM0001.sn.vxp" || fail "the package was not installed"
click_control "$sw" "$scanners102" 404
wait_gone "^Scanners"
# Batch... again: the package is found; the profile "Photo" chosen in the
# list, then the driver's settings window: its current profile is the list's,
# "Archive" chosen there and OK.
rm -f "$batch101"
click_button 202
bw=$(timeout 60 xdotool search --sync --onlyvisible --name "^Batch Settings" | head -1)
wait_json "$batch101" '(.controls[] | select(.id == 302) | .text == "") and (.controls[] | select(.id == 305) | .items == ["Archive", "Default", "Photo"] and .text == "Default")'
click_control "$bw" "$batch101" 305
sleep 0.5
xdotool key Down
xdotool key Return
wait_json "$batch101" '.controls[] | select(.id == 305) | .text == "Photo"'
click_control "$bw" "$batch101" 307
dw=$(timeout 30 xdotool search --sync --onlyvisible --name "^Vexor Sheetcraft Sim Settings$" | head -1)
if [ -n "$dw" ]; then
  sleep 0.5
  import -window "$dw" "$shots/driver-settings.png" || fail "no screenshot driver-settings"
  eval "$(xdotool getwindowgeometry --shell "$dw")"
  [ "$(identify -format '%wx%h' "$shots/driver-settings.png")" = "${WIDTH}x$HEIGHT" ] || fail "the driver's settings window's shot is not its size"
  # Centred over the batch dialog that owns it.
  cx=$((X + WIDTH / 2)) cy=$((Y + HEIGHT / 2))
  eval "$(xdotool getwindowgeometry --shell "$bw")"
  [ $((X + WIDTH / 2 - cx)) -ge -2 ] && [ $((X + WIDTH / 2 - cx)) -le 2 ] && [ $((Y + HEIGHT / 2 - cy)) -ge -2 ] && [ $((Y + HEIGHT / 2 - cy)) -le 2 ] ||
    fail "the driver's settings window is not centred over the batch dialog"
  # The driver's profiles in its order, "Photo" current: a row up is "Archive".
  xdotool key Up
  xdotool key Return
  wait_gone "^Vexor Sheetcraft Sim Settings$"
  wait_json "$batch101" '.controls[] | select(.id == 305) | .text == "Archive"'
else
  fail "no settings window of the driver"
fi
click_control "$bw" "$batch101" 1
wait_gone "^Batch Settings"
# Start: the settings once more (Start instead of OK), then the pages arrive.
rm -f "$batch101"
click_button 200
bw=$(timeout 60 xdotool search --sync --onlyvisible --name "^Batch Settings" | head -1)
wait_json "$batch101" '(.controls[] | select(.id == 1) | .text == "Start") and (.controls[] | select(.id == 305) | .text == "Archive")'
click_control "$bw" "$batch101" 1
wait_dump '(.controls[] | select(.id == 701) | .text == "Total: 6") and (.toolbars[0].buttons[0].enabled)'
mapfile -t saved5 < <(ls "$run/out5"/*.tif | sort)
[ "${#saved5[@]}" = 6 ] || fail "${#saved5[@]} files saved of 6"
shot new-user
# Page k went to window (k - 1) mod 4.
check new-user "${saved5[4]}" "${saved5[5]}" "${saved5[2]}" "${saved5[3]}"
stop_program
# A restart keeps the choices.
rm -f "$batch101"
start_program
click_button 202
timeout 60 xdotool search --sync --onlyvisible --name "^Batch Settings" >/dev/null
wait_json "$batch101" "(.controls[] | select(.id == 301) | .text == \"Vexor Sheetcraft Sim\") and (.controls[] | select(.id == 305) | .text == \"Archive\") and (.controls[] | select(.id == 314) | .text == \"$run/out5\")"
xdotool key Escape
wait_gone "^Batch Settings"
jq -e '.children | length == 4' "$dump" >/dev/null || fail "the display mode was not kept"
stop_program

echo "=== $shots"
ls "$shots"
if [ "$failures" -gt 0 ]; then
  echo "screenshots: $failures failure(s)" >&2
  exit 1
fi
echo "screenshots: all shots match their templates and thumbnails"
