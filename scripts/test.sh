#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and runs the tests of
# every preset this machine can run (Linux, Linux with sanitizers, Windows cross build under Wine).
# Exits non-zero if any step of any preset fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

presets=(linux linux-sanitize windows-x64)
failed=()
for preset in "${presets[@]}"; do
	echo "==== ${preset} ===="
	if cmake --preset "${preset}" && cmake --build --preset "${preset}" && ctest --preset "${preset}"; then
		echo "==== ${preset}: passed ===="
	else
		echo "==== ${preset}: FAILED ===="
		failed+=("${preset}")
	fi
done

# ---- soak: about 30 s of the plug-in in headless libobs under random operations, with a fresh
# seed every run (printed first, for a rerun); uses the linux preset's build from above.
echo "==== soak ===="
if scripts/soak.sh --seconds 30 --build-dir build/linux; then
	echo "==== soak: passed ===="
else
	echo "==== soak: FAILED ===="
	failed+=(soak)
fi
# ---- end of soak

if ((${#failed[@]})); then
	echo "Failed presets: ${failed[*]}"
	exit 1
fi
echo "All presets passed: ${presets[*]}"
