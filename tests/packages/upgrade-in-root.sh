#!/usr/bin/env bash
# Runs inside a Debian root (scripts/prove-packages.sh puts it there): the upgrade from 1.0.0, whose
# one deb quorrimplus-framegrabber held the module, qrm-peek, the reader library, its development
# files and the Python module, to the split debs in /dist, which hold those files in packages of
# their own. Twice, each time from the 1.0.0 deb alone:
#   - the OBS user's upgrade, the README's command: the OBS package and the library;
#   - every package that takes files over from the 1.0.0 deb, at once.
# apt must do both without a file conflict, and afterwards each file belongs to its new package.
# gstreamer1.0-qrm is left out: it is new in the split and takes nothing over.
# usage: upgrade-in-root.sh SUITE SINGLE_DEB
set -euo pipefail
suite=$1 single=$2
export DEBIAN_FRONTEND=noninteractive
lib=/usr/lib/x86_64-linux-gnu
ours=(quorrimplus-framegrabber libqrm-reader1 libqrm-reader-dev python3-qrm-grabber)

owners() { dpkg-query -S "$1" | sed 's/: .*//'; }

check_owner() {
	local path=$1 expected=$2 found
	test -e "${path}" || { echo "upgrade: ${path} is missing" >&2; return 1; }
	found=$(owners "${path}")
	if [[ ${found} != "${expected}" ]]; then
		echo "upgrade: ${path} belongs to ${found//$'\n'/, }, not ${expected}" >&2
		return 1
	fi
}

install_single_deb() {
	apt-get install -y --no-install-recommends "${single}"
	test "$(dpkg-query -W -f='${Version}' quorrimplus-framegrabber)" = 1.0.0
	# Without this the upgrade would prove nothing: the 1.0.0 deb owns what the split moves.
	check_owner "${lib}/libqrm-reader.so.1" quorrimplus-framegrabber
	check_owner /usr/include/qrm_reader.h quorrimplus-framegrabber
	check_owner /usr/lib/python3/dist-packages/qrm_grabber/__init__.py quorrimplus-framegrabber
}

# Every package named is installed (ii) in the version of its deb in /dist, and nothing of ours
# is left half-installed.
check_installed() {
	local name version
	for name in "$@"; do
		version=$(dpkg-deb -f /dist/"${name}"_*.deb Version)
		test "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "${name}")" = "ii ${version}" || {
			echo "upgrade: ${name} is not installed in ${version}" >&2
			dpkg -l "${name}" >&2
			return 1
		}
	done
	if [[ -n $(dpkg --audit) ]]; then
		dpkg --audit >&2
		return 1
	fi
	dpkg -l "${ours[@]}" 2>/dev/null | grep -E '^[a-z][a-z] ' || true
	check_owner "${lib}/libqrm-reader.so.1" libqrm-reader1
	check_owner "${lib}/obs-plugins/quorrimplus-framegrabber.so" quorrimplus-framegrabber
	if ldd /usr/bin/qrm-peek | grep 'not found'; then
		return 1
	fi
}

echo "---- ${suite}: 1.0.0's single deb, then apt-get install the OBS package and the library over it"
install_single_deb
apt-get install -y --no-install-recommends /dist/quorrimplus-framegrabber_*_amd64.deb /dist/libqrm-reader1_*_amd64.deb
check_installed quorrimplus-framegrabber libqrm-reader1
# The development files and the Python module went with the 1.0.0 deb; they are in packages of
# their own now, which an OBS user's upgrade does not bring.
for path in /usr/include/qrm_reader.h /usr/lib/python3/dist-packages/qrm_grabber/__init__.py; do
	if [[ -e ${path} ]]; then
		echo "upgrade: ${path} is still there, owned by: $(owners "${path}" 2>&1)" >&2
		exit 1
	fi
done

echo "---- ${suite}: 1.0.0's single deb, then apt-get install every package that takes files over from it"
dpkg --purge quorrimplus-framegrabber libqrm-reader1
install_single_deb
apt-get install -y --no-install-recommends /dist/quorrimplus-framegrabber_*_amd64.deb /dist/libqrm-reader1_*_amd64.deb \
	/dist/libqrm-reader-dev_*_amd64.deb /dist/python3-qrm-grabber_*_all.deb
check_installed "${ours[@]}"
check_owner /usr/include/qrm_reader.h libqrm-reader-dev
check_owner "${lib}/pkgconfig/qrm-reader.pc" libqrm-reader-dev
check_owner "${lib}/libqrm-reader.so" libqrm-reader-dev
check_owner /usr/lib/python3/dist-packages/qrm_grabber/__init__.py python3-qrm-grabber
# The upgraded OBS package lists none of the moved files any more.
if dpkg-query -L quorrimplus-framegrabber | grep -E 'libqrm-reader|qrm_reader\.h|qrm-reader\.pc|qrm_grabber'; then
	echo "upgrade: quorrimplus-framegrabber still lists the files above" >&2
	exit 1
fi
(cd / && python3 -c "import qrm_grabber; r = qrm_grabber.Reader(timeout=1); print('qrm_grabber:', r.state()); r.close()")

echo "---- ${suite}: upgrade from 1.0.0: passed"
