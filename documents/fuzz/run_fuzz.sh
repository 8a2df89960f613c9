#!/bin/sh
# Runs the libFuzzer build of documents_fuzz for a fixed count on a copy of the corpus (the
# golden files and the inputs that once failed), inside a state root of its own.
# Usage: run_fuzz.sh <documents_fuzz> <golden folder> <work folder> [libFuzzer options...]
set -eu
fuzz=$1 golden=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/root"
find "$golden" "$golden/regress" -maxdepth 1 -type f ! -name '*.py' -exec cp {} "$work/corpus/" \;
export HV_ROOT="$work/root"
exec "$fuzz" "$@" "$work/corpus"
