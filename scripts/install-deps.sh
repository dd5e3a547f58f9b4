#!/usr/bin/env bash
# Installs Debian 12 packages, only those that are missing: the ones named on the command line,
# those that the Linux packages alone need (--linux-packages, for scripts/package.sh --linux),
# those that all the packages need (--packages, for scripts/package.sh), or else everything the
# builds and tests need. --list before any of these prints the names instead, one a line.
#
#   scripts/install-deps.sh [--list] [--linux-packages | --packages | PACKAGE...]
set -euo pipefail

all_packages=(
	# toolchain and test frameworks
	cmake make g++ pkg-config googletest libgtest-dev libbenchmark-dev
	# libobs and what its headers and a headless runtime need
	libobs-dev libsimde-dev libwayland-dev libegl-mesa0 libgl1-mesa-dri
	# scripts/bench.sh's plot
	gnuplot-nox
	# qrm-peek's PNG writer
	libstb-dev
	# the Python module qrm_grabber, the live view example and its test on an X server, and the
	# README's pip route into a virtual environment (pip brings Debian's setuptools and wheel)
	python3-numpy python3-opencv xvfb python3-venv python3-pip
	# the GStreamer element qrmsrc and its tests: the development files, the base and good
	# plug-ins (videoconvert, appsink, rtpvrawpay/rtpvrawdepay, udpsrc/udpsink, mp4mux),
	# x264enc of the ugly ones for the recording example, gst-launch-1.0 and gst-inspect-1.0, and
	# the Python bindings the tests drive appsink with
	libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
	gstreamer1.0-plugins-ugly gstreamer1.0-tools python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
	# the fuzz target of the reader library's header check and frame copy
	clang-14 libfuzzer-14-dev
	# the Windows cross build and its tests under Wine
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 python3 python3-pefile
	# the real libobs for Windows (scripts/win-libobs.sh): zlib for mingw, vkd3d-shader's grammars,
	# an X server for Wine's OpenGL (Xvfb above; xvfb-run wants xauth), and what unpacks and
	# patches the source packages
	libz-mingw-w64-dev flex bison xauth xz-utils patch
	# the Windows installer (makensis), and the screenshot of its first page
	# (scripts/installer-screenshot.sh: Xvfb above, xwininfo, ImageMagick's import and convert)
	nsis x11-utils imagemagick
	# the check that the release workflow is well formed YAML
	python3-yaml
	# release packages (dpkg-shlibdeps, dpkg-buildflags), Debian's checks of them, and their proof
	# in Debian roots of other suites
	dpkg-dev file lintian mmdebstrap iproute2
	# scripts/whole-frames.sh's starved publisher: chrt and taskset; and unshare, for the
	# publisher and the reader in namespaces of their own
	util-linux
	# a Flatpak-like sandbox: the end-to-end test, the namespace tests and scripts/whole-frames.sh
	bubblewrap
)

# What scripts/package.sh --linux needs to build the Linux release and make its packages: the
# toolchain, libobs and the headers the build includes (the demo's host, built with it, needs
# Wayland's), qrm-peek's PNG writer, GStreamer's development files for gstreamer1.0-qrm,
# dpkg-shlibdeps and dpkg-buildflags, CPack's file(1), python3 for check-debs.py, and lintian.
linux_package_packages=(
	cmake make g++ pkg-config libobs-dev libsimde-dev libwayland-dev libstb-dev
	libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
	dpkg-dev file python3 lintian
)

# What scripts/package.sh adds for the Windows zip and installer: the mingw-w64 cross toolchain
# (with dlltool for obs.dll's import library) and NSIS's makensis. Wine only runs the tests.
package_packages=(
	"${linux_package_packages[@]}"
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools nsis
)

list_only=false
if [[ ${1:-} == --list ]]; then
	list_only=true
	shift
fi
if [[ ${1:-} == --linux-packages ]]; then
	packages=("${linux_package_packages[@]}")
elif [[ ${1:-} == --packages ]]; then
	packages=("${package_packages[@]}")
elif (($#)); then
	packages=("$@")
else
	packages=("${all_packages[@]}")
fi

if ${list_only}; then
	printf '%s\n' "${packages[@]}"
	exit 0
fi

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

if ((${#missing[@]})); then
	if ((EUID != 0)); then
		echo "missing packages: ${missing[*]}; run as root to install them" >&2
		exit 1
	fi
	echo "Installing: ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update
	apt-get install -y "${missing[@]}"
fi
