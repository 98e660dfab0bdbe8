#!/bin/sh
# coverage_report.sh BUILD SRC OUT: the coverage-report target. OUT/image is
# the shipped image's line coverage by every built-in scenario and scenario
# file (coverage_image_runs.sh); OUT/hosted the hosted driver's by the whole suite,
# from a --coverage build of the project in BUILD/coverage-hosted (gcov data,
# captured with lcov, the driver's layers kept); OUT/index.html shows both.
set -eu
B=$1; S=$2; O=$3
mkdir -p "$O"
sh "$S/cmake/coverage_image_runs.sh" "$B" "$S" "$O/image-data"
( cd "$S" && genhtml -q --title "SmmReset.efi by every scenario" -o "$O/image" "$O/image-data/image.info" )

H=$B/coverage-hosted
cmake -S "$S" -B "$H" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$H" -j8 >/dev/null
lcov -q --zerocounters --directory "$H"
ctest --test-dir "$H" -j8 >"$O/hosted-suite.txt" 2>&1 || echo "coverage_report.sh: some tests failed in the coverage build (see $O/hosted-suite.txt)" >&2
# The hosted driver's objects only (both the shipped-settings copy and the
# settings variant), not the simulator's or the tests'.
set --
for d in "$H"/sim/CMakeFiles/smmreset_*_hosted_run*.dir "$H"/sim/CMakeFiles/smmreset_*_hosted_settings_run*.dir; do
  [ -d "$d" ] && set -- "$@" --directory "$d"
done
lcov -q --capture "$@" --base-directory "$S" -o "$O/hosted-all.info" 2>/dev/null
lcov -q --extract "$O/hosted-all.info" "$S/framework/*" "$S/reset/*" "$S/diagnostics/*" "$S/memory/*" "$S/s3/*" \
  -o "$O/hosted.info"
( cd "$S" && genhtml -q --title "hosted driver by the suite" -o "$O/hosted" "$O/hosted.info" )

summary() { lcov --summary "$1" 2>&1 | grep -E 'lines|functions' | sed 's/^ *//'; }
{
  echo "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>smmreset coverage</title></head><body>"
  echo "<h1>smmreset coverage</h1><table border=\"1\" cellpadding=\"6\"><tr>"
  echo "<th><a href=\"image/index.html\">SmmReset.efi (the shipped image) by every scenario</a></th>"
  echo "<th><a href=\"hosted/index.html\">the hosted driver by the whole suite</a></th></tr><tr>"
  echo "<td><pre>$(summary "$O/image-data/image.info")</pre></td>"
  echo "<td><pre>$(summary "$O/hosted.info")</pre></td></tr></table>"
  echo "<p>The image's lines come from breakpoints in the image as it runs on the image engine"
  echo "(<code>smmreset-sim --coverage</code>), mapped to source through SmmReset.debug; the hosted"
  echo "driver's from gcov in a --coverage build.</p></body></html>"
} >"$O/index.html"
echo "coverage_report.sh: $O/index.html" >&2
summary "$O/image-data/image.info" | sed 's/^/image:  /' >&2
summary "$O/hosted.info" | sed 's/^/hosted: /' >&2
