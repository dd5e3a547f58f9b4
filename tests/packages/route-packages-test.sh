#!/usr/bin/env bash
# What scripts/install-deps.sh installs for each package route: the Linux route's packages, the
# full route's (those and the Windows build's cross toolchain and NSIS), and the tests' (all of
# them and more). Neither package route may bring anything that only the tests use.
#   route-packages-test.sh SOURCE_DIR
set -euo pipefail
deps=$1/scripts/install-deps.sh

tests_only=(wine wine64 googletest libgtest-dev libbenchmark-dev clang-14 libfuzzer-14-dev mmdebstrap
	python3-pefile python3-opencv python3-yaml xvfb imagemagick gnuplot-nox bubblewrap libegl-mesa0
	libgl1-mesa-dri python3-gi gstreamer1.0-tools)
linux_needs=(g++ cmake libobs-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev dpkg-dev lintian)
windows_needs=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis)

linux=$("${deps}" --list --linux-packages)
full=$("${deps}" --list --packages)
all=$("${deps}" --list)
failed=0
has() { grep -qx -- "$2" <<<"$1"; }
for package in "${tests_only[@]}"; do
	for route in linux full; do
		if has "${!route}" "${package}"; then
			echo "route-packages: the ${route} route installs ${package}, which only the tests use" >&2
			failed=1
		fi
	done
	has "${all}" "${package}" || { echo "route-packages: the tests' set lacks ${package}" >&2; failed=1; }
done
for package in "${linux_needs[@]}"; do
	has "${linux}" "${package}" || { echo "route-packages: the Linux route lacks ${package}" >&2; failed=1; }
done
for package in "${windows_needs[@]}"; do
	has "${linux}" "${package}" && { echo "route-packages: the Linux route installs ${package}" >&2; failed=1; }
	has "${full}" "${package}" || { echo "route-packages: the full route lacks ${package}" >&2; failed=1; }
done
# Every package of a route is one the tests install too: test.sh's set covers both routes.
for package in ${full}; do
	has "${all}" "${package}" || { echo "route-packages: the tests' set lacks ${package} of the full route" >&2; failed=1; }
done
for package in ${linux}; do
	has "${full}" "${package}" || { echo "route-packages: the full route lacks ${package} of the Linux route" >&2; failed=1; }
done
# --list only lists: named packages come back as given.
[[ $("${deps}" --list foo bar) == $'foo\nbar' ]] || { echo "route-packages: --list PACKAGE... is not the list" >&2; failed=1; }
exit "${failed}"
