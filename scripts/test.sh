#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and runs the tests of
# every preset this machine can run (Linux, Linux with sanitizers, Windows cross build under Wine),
# then the soak and the whole-frames measurement, then the Windows DLL in the real libobs for
# Windows under Wine (scripts/win-libobs.sh builds it), then makes the release packages (twice, to see
# the same bytes) and proves them: the .debs in Debian roots with OBS 29, 30 and 32, headless and
# in the OBS app, and the Windows zip's DLL and the Windows installer under Wine; and the Linux
# packages alone (scripts/package.sh --linux) in a root without anything of the Windows build.
# usage: scripts/test.sh [--quick]    --quick: without the real libobs for Windows, packages and roots
# Exits non-zero if any step of any preset fails.
set -uo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
--quick) quick=true ;;
"") ;;
*)
	echo "usage: scripts/test.sh [--quick]" >&2
	exit 1
	;;
esac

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

# ---- whole frames: the reader library at steady sizes, idle, beside two busy processes and with
# the publisher's graphics thread starved, against this tree's publisher (no torn frame may be
# handed out) and the 1.0.0 one (the fallback's rate, reported); and at 720p idle with the
# publisher in a sandbox and the reader in a container. Four busy processes and the other places'
# sizes and loads are left to the full measurement, for time.
echo "==== whole frames ===="
if scripts/whole-frames.sh --seconds 5 --loads "idle busy2 starved" --build-dir build/linux &&
	scripts/whole-frames.sh --seconds 5 --loads idle --sizes 1280x720 --places "sandbox container" \
		--build-dir build/linux; then
	echo "==== whole frames: passed ===="
else
	echo "==== whole frames: FAILED ===="
	failed+=(whole-frames)
fi

if ! ${quick}; then
	# ---- real libobs for Windows: OBS 29.0.2's obs.dll with its OpenGL and Direct3D 11 back ends,
	# cross-built from Debian's sources (cached outside the clone, about 3 minutes on 2 cores the
	# first time), the plug-in in the Windows headless host under Wine and Xvfb with each back end,
	# readers in a second Wine process, and the DLL's imports against libobs's public API. In the
	# windows-x64 build tree from above, which then also makes the host.
	echo "==== real libobs for Windows ===="
	if win_libobs=$(scripts/win-libobs.sh --print-dir) &&
		cmake --preset windows-x64 -DQRM_WIN_LIBOBS_DIR="${win_libobs}" &&
		cmake --build --preset windows-x64 && ctest --preset windows-x64-real-libobs; then
		echo "==== real libobs for Windows: passed ===="
		presets+=(windows-x64-real-libobs)
	else
		echo "==== real libobs for Windows: FAILED ===="
		failed+=(windows-x64-real-libobs)
	fi
	# ---- end of real libobs for Windows

	echo "==== packages ===="
	# The packages, made twice to see them come out the same, checked by Debian's lintian (any
	# error or warning fails; an override, shipped in its package, only where lintian is wrong),
	# then proven.
	if tests/packages/reproducible.sh && lintian --fail-on error,warning dist/*.deb && scripts/prove-packages.sh; then
		echo "==== packages: passed ===="
		presets+=(packages)
	else
		echo "==== packages: FAILED ===="
		failed+=(packages)
	fi
	# The Linux packages alone, as a packager without the Windows toolchain makes them, in the
	# bookworm root that the proof above has made or found.
	echo "==== Linux package route ===="
	if tests/packages/linux-route.sh; then
		echo "==== Linux package route: passed ===="
		presets+=(linux-route)
	else
		echo "==== Linux package route: FAILED ===="
		failed+=(linux-route)
	fi
fi

if ((${#failed[@]})); then
	echo "Failed: ${failed[*]}"
	exit 1
fi
echo "All passed: ${presets[*]}"
