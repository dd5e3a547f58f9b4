#!/usr/bin/env bash
# Proves the release packages in dist/ (made by scripts/package.sh) as users get them:
#   - the Windows zip: its DLL and qrm-peek.exe, unpacked, run through the Wine tests; and the
#     Windows installer, run through its Wine test, which checks that it installs the zip's files;
#   - the .debs in three OBS generations, each in a Debian root with that suite's obs-studio
#     (bookworm: OBS 29, trixie: OBS 30, forky: OBS 32): the OBS package installed with apt
#     alone, bringing nothing of Python or GStreamer, then the others; the headless end-to-end
#     test built against the suite's libobs; where gstreamer1.0-qrm was made, its element and
#     OpenCV's capture through it; then the real OBS app under Xvfb (tests/packages/in-root.sh);
#     and the upgrade from 1.0.0's single deb, made from the commit in packaging/1.0.0-commit, to
#     the split debs (tests/packages/upgrade-in-root.sh), in a fresh copy of the root;
#   - in bookworm's root made into an Ubuntu with the OBS project's PPA (a stand-in obs-studio
#     that carries libobs itself and conflicts with libobs0), the README's apt command, which
#     must remove nothing, and a frame through the installed module (tests/packages/ppa-in-root.sh).
# usage: scripts/prove-packages.sh [--upgrade-only] [SUITE...]    (default: bookworm trixie forky)
#   --upgrade-only: the upgrade from 1.0.0 alone, without the zip and in-root.sh.
# A clone without the 1.0.0 commit (a shallow one) fails the proof: `git fetch --unshallow` gets it.
# Needs root (mmdebstrap, chroot, mount namespaces). A root that cannot be built fails the proof.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/obs-roots.sh

upgrade_only=false
if [[ ${1:-} == --upgrade-only ]]; then
	upgrade_only=true
	shift
fi
suites=("$@")
((${#suites[@]})) || suites=("${qrm_suites[@]}")
# Paths below build/roots and QRM_ROOTS_DIR are made of these names and removed as root.
for suite in "${suites[@]}"; do
	qrm_check_suite "${suite}"
done

if ((EUID != 0)); then
	echo "prove-packages: needs root (Debian roots, chroot, mount namespaces)" >&2
	exit 1
fi
if [[ ! -f dist/SHA256SUMS ]]; then
	echo "prove-packages: no packages in dist/; run scripts/package.sh first" >&2
	exit 1
fi
(cd dist && sha256sum --check --quiet SHA256SUMS)
scripts/install-deps.sh

prove_windows_zip() {
	local zips=(dist/quorrimplus-framegrabber-*-windows-x64.zip)
	local installers=(dist/quorrimplus-framegrabber-*-windows-x64-setup.exe)
	local unpacked=${PWD}/build/zip-proof/unpacked tree=build/windows-x64-zip
	local installed=${PWD}/build/zip-proof/installer-files
	# Called as an if's condition, where set -e does not act: every step checks for itself.
	rm -rf "${unpacked}" "${installed}" && mkdir -p "${unpacked}" || return 1
	python3 -m zipfile -e "${zips[0]}" "${unpacked}" || return 1
	# What the installer must install: the zip's files, without its INSTALL.txt, which speaks of
	# unpacking, and with the user's guide and the reader contract.
	cp -r "${unpacked}/quorrimplus-framegrabber" "${installed}" &&
		rm "${installed}/INSTALL.txt" &&
		cp packaging/USER-GUIDE.txt docs/reader-contract.md "${installed}/" || return 1
	cmake --preset windows-x64 -B "${tree}" \
		-DQRM_WINE_TEST_DLL="${unpacked}/quorrimplus-framegrabber/bin/64bit/quorrimplus-framegrabber.dll" \
		-DQRM_WINE_TEST_PEEK="${unpacked}/quorrimplus-framegrabber/tools/qrm-peek.exe" \
		-DQRM_WINE_TEST_INSTALLER="${PWD}/${installers[0]}" \
		-DQRM_WINE_TEST_INSTALLER_FILES="${installed}" >/dev/null || return 1
	cmake --build "${tree}" -j2 --target dll-identity-test fake-host >/dev/null || return 1
	ctest --test-dir "${tree}" -R '^(dll|installer)-' --output-on-failure
}

# The commit of 1.0.0, pinned in the repository rather than found through the tag v1.0.0, which
# clones and CI do not carry; where the tag is there, it has to agree. Fails, saying why, where the
# commit cannot be had.
single_commit() {
	local pin=packaging/1.0.0-commit commit tagged
	commit=$(grep -v '^#' "${pin}") || return 1
	if [[ ! ${commit} =~ ^[0-9a-f]{40}$ ]]; then
		echo "prove-packages: ${pin} holds no full commit hash" >&2
		return 1
	fi
	# A shallow clone that still knows where it came from can fetch the rest itself.
	if ! git cat-file -e "${commit}^{commit}" 2>/dev/null &&
		[[ $(git rev-parse --is-shallow-repository 2>/dev/null) == true ]] && [[ -n $(git remote) ]]; then
		echo "prove-packages: the 1.0.0 commit is not in this shallow clone; fetching the history" >&2
		git fetch -q --unshallow >&2 || true
	fi
	if ! git cat-file -e "${commit}^{commit}" 2>/dev/null; then
		echo "prove-packages: the 1.0.0 commit ${commit} (${pin}) is not in this clone;" \
			"a shallow clone lacks it: run 'git fetch --unshallow' and prove again" >&2
		return 1
	fi
	if tagged=$(git rev-parse -q --verify 'v1.0.0^{commit}') && [[ ${tagged} != "${commit}" ]]; then
		echo "prove-packages: the tag v1.0.0 is on ${tagged}, not on the 1.0.0 commit ${commit} of ${pin}" >&2
		return 1
	fi
	echo "${commit}"
}

# 1.0.0's single deb, as that release made it: its commit's own tree, built by its own preset and
# packaged by its own CPack rules, DEB only. Kept in build/single-1.0.0 while the pin names the
# same commit. Leaves the deb's path in single_deb.
single_deb=
make_single_deb() {
	local commit=$1 dir=${PWD}/build/single-1.0.0 deb
	if [[ $(cat "${dir}/commit" 2>/dev/null) != "${commit}" ]]; then
		rm -rf "${dir}" && mkdir -p "${dir}/src" || return 1
		git archive "${commit}" | tar -x -C "${dir}/src" || return 1
		(
			cd "${dir}/src" &&
				cmake --preset linux-release >"${dir}/build.log" &&
				cmake --build --preset linux-release >>"${dir}/build.log" &&
				cpack --config build/linux-release/CPackConfig.cmake -G DEB >>"${dir}/build.log"
		) || {
			tail -n 30 "${dir}/build.log"
			echo "prove-packages: 1.0.0's single deb could not be made (log in ${dir}/build.log)" >&2
			return 1
		}
		echo "${commit}" >"${dir}/commit"
	fi
	deb=${dir}/src/build/linux-release/packages/quorrimplus-framegrabber_1.0.0_amd64.deb
	if [[ ! -f ${deb} ]]; then
		echo "prove-packages: ${commit} made no ${deb##*/}; is it 1.0.0's commit?" >&2
		return 1
	fi
	single_deb=${deb}
}

# Runs a script of tests/packages (in-root.sh by default) with SUITE in a throw-away overlay over
# the cached root of SUITE, in mount and network namespaces of its own: the cached root stays as
# built, and OBS's X display and websocket port cannot meet anything else on the machine.
# usage: prove_in_root SUITE [SCRIPT [ARGUMENT...]]
prove_in_root() {
	local suite=$1 script=${2:-in-root.sh} state=${PWD}/build/roots/$1 status=0
	shift $(($# < 2 ? $# : 2))
	rm -rf --one-file-system "${state}/overlay"
	mkdir -p "${state}/overlay/upper" "${state}/overlay/work" "${state}/overlay/merged" "${state}/work" || return 1
	# A /dev/shm of its own (qrm_mount_overlay): another proof or test publishing meanwhile would
	# mix its frames into this one.
	unshare --mount --propagation private --net bash -euo pipefail -c "$(declare -f qrm_mount_overlay)"'
		root=$1 overlay=$2 work=$3 src=$4 suite=$5
		merged=${overlay}/merged
		ip link set lo up
		qrm_mount_overlay "${root}" "${overlay}"
		mkdir -p "${merged}/src" "${merged}/dist" "${merged}/build"
		mount --bind "${src}" "${merged}/src"
		mount -o remount,bind,ro "${merged}/src"
		mount --bind "${src}/dist" "${merged}/dist"
		mount --bind "${work}" "${merged}/build"
		shift 5
		exec chroot "${merged}" "/src/tests/packages/$@"
	' prove-in-root "${QRM_ROOTS_DIR}/${suite}" "${state}/overlay" "${state}/work" "${PWD}" "${suite}" \
		"${script}" "${suite}" "$@" || status=$?
	rm -rf --one-file-system "${state}/overlay"
	return "${status}"
}

# Debian's libobs0 .deb, of the version in the root of SUITE, into that suite's work folder: the
# archive that the PPA proof offers it from (tests/packages/ppa-in-root.sh). From this machine's
# own apt, which knows bookworm's packages: the proof runs in bookworm's root.
fetch_libobs0() {
	local suite=$1 dir=${PWD}/build/roots/$1/work/ppa-archive version
	version=$(chroot "${QRM_ROOTS_DIR}/${suite}" dpkg-query -W -f='${Version}' libobs0) || return 1
	if [[ -f ${dir}/fetched && $(cat "${dir}/fetched") == "${version}" ]]; then
		return 0
	fi
	rm -rf "${dir}" && mkdir -p "${dir}" || return 1
	(cd "${dir}" && { apt-get download -q "libobs0=${version}" ||
		{ apt-get update -qq && apt-get download -q "libobs0=${version}"; }; }) || {
		echo "prove-packages: Debian's libobs0 ${version} could not be fetched for the PPA proof" >&2
		return 1
	}
	echo "${version}" >"${dir}/fetched"
}

# Without 1.0.0's commit there is no upgrade to prove; --upgrade-only stops before building roots.
failed=()
if ! commit_1_0_0=$(single_commit); then
	failed+=(single-deb-1.0.0)
	if ${upgrade_only}; then
		echo "Package proof failed: the upgrade from 1.0.0 cannot be proven, and --upgrade-only proves nothing else" >&2
		exit 1
	fi
fi

# The roots that are missing are built side by side, and meanwhile the zip is tested: a root's
# build waits mostly on the mirror and on dpkg's unpacking, not on the processor.
mkdir -p build/roots
declare -A root_jobs
for suite in "${suites[@]}"; do
	qrm_ensure_root "${suite}" >"build/roots/${suite}-root.log" 2>&1 &
	root_jobs[${suite}]=$!
done

if ! ${upgrade_only}; then
	echo "==== packages: the Windows zip's DLL and the installer under Wine ===="
	if prove_windows_zip; then
		echo "==== packages: Windows zip and installer: passed ===="
	else
		echo "==== packages: Windows zip and installer: FAILED ===="
		failed+=(windows-zip-installer)
	fi
fi

echo "==== packages: 1.0.0's single deb, from its commit in packaging/1.0.0-commit ===="
if [[ -z ${commit_1_0_0} ]]; then
	echo "==== packages: FAILED: no 1.0.0 commit; the upgrade from 1.0.0 is not proven ===="
elif ! make_single_deb "${commit_1_0_0}"; then
	echo "==== packages: FAILED: 1.0.0's single deb could not be made; the upgrade from 1.0.0 is not proven ===="
	failed+=(single-deb-1.0.0)
fi

for suite in "${suites[@]}"; do
	echo "==== packages: ${suite} ===="
	root_status=0
	wait "${root_jobs[${suite}]}" || root_status=$?
	cat "build/roots/${suite}-root.log"
	if ((root_status != 0)); then
		echo "==== packages: ${suite}: FAILED: no Debian root with ${suite}'s OBS could be built ===="
		failed+=("${suite}")
		continue
	fi
	if ! ${upgrade_only}; then
		if prove_in_root "${suite}"; then
			echo "==== packages: ${suite}: passed ===="
		else
			echo "==== packages: ${suite}: FAILED (logs in build/roots/${suite}/work) ===="
			failed+=("${suite}")
		fi
	fi
	if ! ${upgrade_only} && [[ ${suite} == bookworm ]]; then
		echo "==== packages: ${suite} as an Ubuntu with the OBS project's PPA ===="
		if fetch_libobs0 "${suite}" && prove_in_root "${suite}" ppa-in-root.sh; then
			echo "==== packages: ${suite}: the PPA's OBS: passed ===="
		else
			echo "==== packages: ${suite}: the PPA's OBS: FAILED (logs in build/roots/${suite}/work/ppa) ===="
			failed+=("${suite}-ppa")
		fi
	fi
	if [[ -n ${single_deb} ]]; then
		# The clone is /src in the root.
		if prove_in_root "${suite}" upgrade-in-root.sh "/src/${single_deb#"${PWD}/"}"; then
			echo "==== packages: ${suite}: upgrade from 1.0.0: passed ===="
		else
			echo "==== packages: ${suite}: upgrade from 1.0.0: FAILED ===="
			failed+=("${suite}-upgrade")
		fi
	fi
done

if ((${#failed[@]})); then
	echo "Package proof failed: ${failed[*]}"
	exit 1
fi
passed="${suites[*]}"
${upgrade_only} || passed="Windows zip and installer, ${passed}"
passed+=", and the upgrade from 1.0.0 in each"
if ! ${upgrade_only} && [[ " ${suites[*]} " == *" bookworm "* ]]; then
	passed+=", and the PPA's OBS in bookworm"
fi
echo "Package proof passed: ${passed}"
