#!/usr/bin/env bash
# Installs the Debian 12 packages the builds and tests need, only when some are missing.
set -euo pipefail

packages=(
	# toolchain and test frameworks
	cmake make g++ pkg-config googletest libgtest-dev libbenchmark-dev
	# libobs and what its headers and a headless runtime need
	libobs-dev libsimde-dev libwayland-dev libegl-mesa0 libgl1-mesa-dri
	# qrm-peek's PNG writer
	libstb-dev
	# the Windows cross build and its tests under Wine
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 python3 python3-pefile
)

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

if ((${#missing[@]})); then
	echo "Installing: ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update
	apt-get install -y --no-install-recommends "${missing[@]}"
fi
