#!/usr/bin/env bash
# Makes the stand-in reference hash table: builds the synthetic client folder,
# walks it with make-hash-table, and puts the one digest known from the real
# client (!CheckMinSpec.dll) in the first row.
#
#   make_stand_in_table.sh <make-stand-in-client> <make-hash-table> <output.csv>
#   make_stand_in_table.sh --check <make-stand-in-client> <make-hash-table> <table.csv>
#
# --check rebuilds the table and compares it with the given file (exit 1 when
# they differ), so the shipped table stays reproducible. A table made from a
# real client (its eqgame.exe row is not the stand-in's) is not checked: exit 77.
set -euo pipefail

check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
if (( $# != 3 )); then
  echo "usage: $0 [--check] <make-stand-in-client> <make-hash-table> <table.csv>" >&2
  exit 2
fi
make_client=$1
make_table=$2
table=$3

if (( check )) && ! grep -qx 'eqgame.exe,206cb4089a570cd7d1f26b195c15516e' "$table"; then
  echo "$0: $table is not the stand-in table; nothing to check" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$make_client" "$work/client"
"$make_table" "$work/client" > "$work/walked.csv"

first_row='!CheckMinSpec.dll,450e4acf0ef9dcbfa97d5016e1b93835'
if [[ "$(head -n 1 "$work/walked.csv")" != '!CheckMinSpec.dll,'* ]]; then
  echo "$0: the walk did not start with !CheckMinSpec.dll" >&2
  exit 1
fi
{ printf '%s\n' "$first_row"; tail -n +2 "$work/walked.csv"; } > "$work/table.csv"

if (( check )); then
  if ! cmp -s "$work/table.csv" "$table"; then
    echo "$0: $table differs from the table the stand-in client gives" >&2
    diff "$table" "$work/table.csv" | head -n 20 >&2 || true
    exit 1
  fi
  exit 0
fi
# Replace, not rewrite in place: an interrupted run leaves the old table.
cp "$work/table.csv" "$table.tmp"
mv "$table.tmp" "$table"
