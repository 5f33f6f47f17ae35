#!/usr/bin/env bash
# How long the UI thread is busy at a stretch while the window loads patch
# notes from feeds within the feed's 4 MiB bound that hold far more than a
# forum sends: tens of thousands of entries, one title or one link of almost
# 4 MB, two hundred long titles; and a one-entry feed for comparison. Not a
# test: run it by hand.
#
#   bench/window_notes_stall.sh [BUILD_DIR]     (default: build; needs gui_tests)
#
# Prints notes_longest_ui_stall_ms_<feed>=N, the longest gap between the
# ticks of a 5 ms timer on the UI thread, in milliseconds (offscreen).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$repo/build}")"
QT_QPA_PLATFORM=offscreen "$build/tests/gui_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='NotesStallBench.DISABLED_longest_ui_stall_while_the_notes_load' | grep '^notes_longest_ui_stall_ms_'
