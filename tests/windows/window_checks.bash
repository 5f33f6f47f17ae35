# Sourced by the Wine checks of the window (window.bash, installer.bash): finding
# the window on the X server, reading what it shows, pressing its buttons with
# the mouse, closing it. Needs DISPLAY (scripts/test-windows starts a private
# Xvfb), xdotool, ImageMagick, tesseract, python3 and a function `fail`.

close_window_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/x11-close-window"

# What a player reads on the main window before any run: every control's text.
# Wiki and Update are enabled only once the wiki has answered and the server
# offers a newer version: greyed out, their text is too faint to read back.
window_texts=("Game Directory:" "Everquest Directory:" "Browse..." "Run After Patch" "Repatch All" "Enable Sound"
              "Use EQEmu for Login Server" "Split Log Files When They Reach:" "MB" "Patcher Progress:"
              "Cancel" "Exit" "View Log" "Copy Character" "Website" "Forums" "Wiki" "Update" "0%")

# wait_for_window [PID]: prints the X window of the titled main window once it
# is shown; fails when the process PID (if given) ends first or after 60 s.
wait_for_window() {
  local pid=${1:-} window="" _
  for _ in $(seq 1200); do
    window="$(xdotool search --onlyvisible --name '^Dorazo Patcher' 2>/dev/null | head -n1 || true)"
    [[ -n $window ]] && { echo "$window"; return 0; }
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || fail "the window's process ended before its window appeared"
    sleep 0.05
  done
  fail "no window after 60 s"
}

# screen_words WINDOW OUT_PNG [THRESHOLD]: pictures the window into OUT_PNG and
# prints the words tesseract reads on it, one a line: "left top width height
# text", in the window's own pixels. The picture is read at four times its
# size, sharpened and in black and white (at THRESHOLD, 75% unless given): the
# window's 8- and 9-point text is too small and too smooth for tesseract as it is.
screen_words() {
  local window=$1 out=$2 threshold=${3:-75%}
  import -window "$window" "$out"
  convert "$out" -colorspace Gray -resize 400% -sharpen 0x1 -threshold "$threshold" "$out.ocr.png"
  tesseract "$out.ocr.png" - --psm 11 tsv 2>/dev/null |
    awk -F'\t' 'NR > 1 && $12 != "" && $12 !~ /^ *$/ && $11 > 20 {
                  printf "%d %d %d %d %s\n", $7 / 4, $8 / 4, $9 / 4, $10 / 4, $12 }'
  rm -f "$out.ocr.png"
}

# shows_texts WORDS_FILE TEXT...: true when each text stands in the words as a
# run of neighbouring words on one line (the same top, within a few pixels).
# OCR misreads a letter now and then ("Browsc..."): a text counts as shown
# when a piece of a line differs from it in at most one character in eight;
# a text cut short by its control (four of 26 gone) does not.
shows_texts() {
  local words=$1
  shift
  python3 - "$words" "$@" <<'PYTHON'
import sys
words = []
for line in open(sys.argv[1]):
    left, top, width, height, text = line.rstrip("\n").split(" ", 4)
    words.append((int(top), int(left), text))
words.sort()
# Lines: words whose tops lie within 4 pixels, left to right.
lines = []
for top, left, text in words:
    if lines and abs(lines[-1][0] - top) <= 4:
        lines[-1][1].append((left, text))
    else:
        lines.append([top, [(left, text)]])
shown = [" ".join(text for _, text in sorted(line)) for _, line in lines]

def distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (ca != cb))
    return row[-1]

def shows(text, line):
    allowed = len(text) // 8
    return any(distance(text, line[start:start + length]) <= allowed
               for length in range(len(text) - allowed, len(text) + allowed + 1)
               for start in range(0, max(1, len(line) - length + 1)))

missing = [text for text in sys.argv[2:] if not any(shows(text, line) for line in shown)]
if missing:
    print("not shown: " + "; ".join(missing), file=sys.stderr)
    print("read: " + " | ".join(shown), file=sys.stderr)
    sys.exit(1)
PYTHON
}

# button_centre WORDS_FILE WORD NEXT: prints "x y", the centre of the first
# WORD followed on its line by NEXT (a button's text, not the same word in the
# patch notes).
button_centre() {
  python3 - "$@" <<'PYTHON'
import sys
words = []
for line in open(sys.argv[1]):
    left, top, width, height, text = line.rstrip("\n").split(" ", 4)
    words.append((int(left), int(top), int(width), int(height), text))
for left, top, width, height, text in words:
    if text != sys.argv[2]:
        continue
    after = [w for w in words if abs(w[1] - top) <= 4 and w[0] > left]
    if after and min(after)[4] == sys.argv[3]:
        print(left + width // 2, top + height // 2)
        sys.exit(0)
sys.exit(1)
PYTHON
}

# waits_to_show WINDOW OUT_PNG TEXT...: reads the window once a second until
# it shows each TEXT, for up to 30 s: a window is mapped before it is painted,
# and a busy machine shows it blank, or its last text not yet, for a while.
# When it never does, prints what the last reading missed on standard error
# and returns 1.
waits_to_show() {
  local window=$1 out=$2
  shift 2
  for _ in $(seq 30); do
    screen_words "$window" "$out" >"$out.words"
    shows_texts "$out.words" "$@" 2>"$out.missing" && return 0
    sleep 1
  done
  cat "$out.missing" >&2
  return 1
}

# check_main_window WINDOW OUT_PNG [TEXT...]: the window has its designed size
# and shows every control (and each TEXT). Waits (up to 30 s) for the
# background checks to have enabled Wiki and Update.
check_main_window() {
  local window=$1 out=$2 geometry _
  shift 2
  geometry="$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
  # 580 wide, or as wide as a wider interface font needs: every control whole.
  [[ $geometry =~ ^([0-9]+)x740$ && ${BASH_REMATCH[1]} -ge 580 ]] || fail "the window is $geometry, not 580x740 or wider"
  local missing text
  for _ in $(seq 30); do
    screen_words "$window" "$out" >"$out.words"
    missing=()
    for text in "${window_texts[@]}" "$@"; do
      shows_texts "$out.words" "$text" 2>/dev/null || missing+=("$text")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    # A line tesseract skips in one black-and-white picture (a field's text
    # beside a button) it reads in a darker one: what one reading misses, the
    # other may show.
    screen_words "$window" "$out" 60% >"$out.words-60"
    shows_texts "$out.words-60" "${missing[@]}" 2>"$out.missing" && return 0
    sleep 1
  done
  fail "the window does not show every control ($out): $(cat "$out.missing")"
}

# close_and_wait WINDOW PID: closes the window as a window manager would and
# waits (up to 30 s) for the process to end with status 0.
close_and_wait() {
  local window=$1 pid=$2 status=0 _
  "$close_window_script" "$window"
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "the window's process still runs 30 s after its window was closed"
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || fail "the window's process ended with status $status"
}
