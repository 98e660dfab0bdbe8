#!/bin/sh
# coverage_image_runs.sh BUILD SRC OUT: runs every built-in scenario and scenario
# file on the image engine with --coverage, one tracefile each in OUT/runs,
# and merges them with lcov into OUT/image.info. Run from any directory;
# the tracefiles' paths are relative to SRC.
set -u
B=$1; S=$2; O=$3
SIM=$B/tools/smmreset-sim
mkdir -p "$O/runs"
rm -f "$O"/runs/*.info
n=0
run() { # NAME ARGS...
  name=$1; shift
  n=$((n + 1))
  ( cd "$S" && "$SIM" --quiet --coverage "$O/runs/$name.info" "$@" >/dev/null 2>&1 )
  rc=$?
  if [ $rc -eq 2 ]; then
    echo "coverage_image_runs.sh: not on the image engine (build settings): $*" >&2  # status 2: refused before the run
  elif [ ! -s "$O/runs/$name.info" ]; then
    echo "coverage_image_runs.sh: no tracefile from: $*" >&2; fail=1
  fi
}
fail=0
for s in boot s3 load two-modules; do run "$s" --engine image "$s"; done
for t in cold warm shutdown 7; do run "reset-$t" --engine image reset "$t"; done
for t in cold warm shutdown; do run "smi-$t" --engine image reset "$t" --via-smi; done
for c in 0x00070268 0x00070177 0x00070180 0x00090672 0x00090677 0x00090821 0x00090835 \
         0x00090869 0x00090875 0x00090898 0x00090915 0x00090941 0x00090946; do
  run "error-stop-$c" --engine image error-stop "$c"
done
for f in "$S"/scenarios/*.scn; do
  base=$(basename "$f" .scn)
  run "file-$base" --engine image "scenarios/$base.scn"
done
run enforce --engine image --smram-lock enforce boot
run volume-boot --volume "$B/image/Platform.fv" boot
run volume-s3 --volume "$B/image/Platform.fv" s3
run volume-lockbox --volume "$B/image/LockBox.fv" scenarios/lock-box-s3-only.scn
set --
for f in "$O"/runs/*.info; do set -- "$@" -a "$f"; done
( cd "$S" && lcov -q "$@" -o "$O/image.info" ) || fail=1
echo "coverage_image_runs.sh: $n runs merged into $O/image.info" >&2
exit $fail
