#!/usr/bin/env bash
# Runs inside the Debian root with OBS 29 (scripts/prove-packages.sh puts it there) made into an
# Ubuntu with the OBS project's PPA, as far as packages go: Debian's obs-studio, obs-plugins and
# libobs0 give way to a stand-in for the PPA's obs-studio, which carries libobs itself (Debian's
# files, and the unversioned libobs-opengl.so that OBS's own build installs), conflicts with and
# replaces libobs0, and is versioned as the PPA versions it. The archive still offers Debian's
# libobs0 (a local one: the root has no network). There:
#   - the README's apt command, as written, installs our two packages and removes nothing;
#   - the same OBS package with a plain libobs0 dependency would have removed that OBS, as users
#     of the PPA saw (the proof that the stand-in is faithful);
#   - the headless host loads the module from its installed place, and the installed qrm-peek
#     saves a frame as a PNG.
# /src is the clone (read-only), /dist the packages, /build this suite's work folder, with
# Debian's libobs0 .deb in /build/ppa-archive (fetched by scripts/prove-packages.sh).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
work=/build/ppa
standin_version=30.2.3-0obsproject1~jammy
plugin=/usr/lib/x86_64-linux-gnu/obs-plugins/quorrimplus-framegrabber.so
rm -rf "${work}"
mkdir -p "${work}"

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }

echo "---- ppa: the headless host, built against Debian's libobs while it is installed"
# Without the tests, which want GStreamer's development files; kept for the next run.
cmake -S /src -B /build/ppa-host -DCMAKE_BUILD_TYPE=Debug >"${work}/configure.log" 2>&1 ||
	{ tail -n 30 "${work}/configure.log"; exit 1; }
cmake --build /build/ppa-host -j2 --target qrm-demo-host >"${work}/build.log" 2>&1 ||
	{ tail -n 30 "${work}/build.log"; exit 1; }
demo_host=/build/ppa-host/tools/headless-host/qrm-demo-host

echo "---- ppa: the stand-in for the PPA's obs-studio ${standin_version}"
package=${work}/obs-studio
mkdir -p "${package}/DEBIAN"
dpkg-query -L libobs0 | while read -r path; do
	if [[ -f ${path} || -L ${path} ]] && [[ ! -d ${path} ]]; then
		cp -a --parents "${path}" "${package}"
	fi
done
# To the library under its soname, as libobs-dev's link points.
opengl=$(cd "${package}/usr/lib/x86_64-linux-gnu" && ls libobs-opengl.so.* | head -n 1)
ln -s "${opengl}" "${package}/usr/lib/x86_64-linux-gnu/libobs-opengl.so"
cat >"${package}/DEBIAN/control" <<CONTROL
Package: obs-studio
Version: ${standin_version}
Architecture: amd64
Maintainer: OBS Project stand-in <standin@example.org>
Depends: $(dpkg-query -W -f='${Depends}' libobs0)
Conflicts: libobs0
Replaces: libobs0
Section: video
Priority: optional
Description: stand-in for the OBS project's Ubuntu package of OBS Studio
 Carries libobs itself, as the PPA's obs-studio does.
CONTROL
dpkg-deb --root-owner-group --build "${package}" "${work}/obs-studio_${standin_version}_amd64.deb" >/dev/null
dpkg --purge libobs-dev obs-plugins obs-studio >/dev/null
dpkg -i "${work}/obs-studio_${standin_version}_amd64.deb"
test "$(dpkg-query -W -f='${Version}' obs-studio)" = "${standin_version}"
if dpkg-query -W -f='${db:Status-Abbrev}\n' libobs0 2>/dev/null | grep -q '^ii'; then
	echo "ppa: libobs0 is still installed beside the stand-in" >&2
	exit 1
fi

echo "---- ppa: an archive that still offers Debian's libobs0"
archive=${work}/archive
mkdir -p "${archive}"
cp /build/ppa-archive/libobs0_*.deb "${archive}/"
for deb in "${archive}"/*.deb; do
	dpkg-deb -f "${deb}"
	echo "Filename: ./${deb##*/}"
	echo "Size: $(stat -c %s "${deb}")"
	echo "SHA256: $(sha256sum "${deb}" | cut -d' ' -f1)"
	echo
done >"${archive}/Packages"
echo "deb [trusted=yes] file:${archive} ./" >/etc/apt/sources.list.d/qrm-ppa-proof.list
# The root's own sources name the mirror, which this network-less namespace cannot reach.
apt-get update -qq -o Dir::Etc::SourceParts=- -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qrm-ppa-proof.list
policy=$(apt-cache policy libobs0)
grep -q 'Candidate: [0-9]' <<<"${policy}" || { echo "${policy}"; exit 1; }

echo "---- ppa: the OBS package with a plain libobs0 dependency, simulated: apt removes the PPA's OBS"
plain=${work}/plain-libobs0
dpkg-deb -R /dist/quorrimplus-framegrabber_*_amd64.deb "${plain}"
sed -i 's/^Depends: libobs0 ([^)]*) | obs-studio ([^)]*)/Depends: libobs0 (>= 29)/' "${plain}/DEBIAN/control"
grep -q '^Depends: libobs0 (>= 29),' "${plain}/DEBIAN/control"
dpkg-deb --root-owner-group --build "${plain}" "${work}/plain.deb" >/dev/null
simulated=$(apt-get -s install "${work}/plain.deb" /dist/libqrm-reader1_*_amd64.deb 2>&1 || true)
if ! grep -q '^Remv obs-studio' <<<"${simulated}"; then
	echo "${simulated}"
	echo "ppa: the stand-in does not show the PPA user's fault: apt would not remove it for libobs0" >&2
	exit 1
fi

echo "---- ppa: the README's apt command, as written"
command=$(grep -m 1 -E '^apt install \./quorrimplus-framegrabber_[^ ]+_amd64\.deb \./libqrm-reader1_' /src/README.md)
echo "${command}"
before=$(installed)
# No input: where apt wants to remove anything, it asks, reads nothing, and gives up.
(cd /dist && bash -c "${command}" </dev/null)
added=$(comm -13 <(echo "${before}") <(installed) | tr '\n' ' ')
removed=$(comm -23 <(echo "${before}") <(installed) | tr '\n' ' ')
echo "added: ${added}"
if [[ -n ${removed} ]]; then
	echo "ppa: the README's command removed ${removed}" >&2
	exit 1
fi
test "${added}" = "libqrm-reader1 quorrimplus-framegrabber "
test "$(dpkg-query -W -f='${Version}' obs-studio)" = "${standin_version}"

echo "---- ppa: the headless host loads the installed module; the installed qrm-peek saves a frame"
"${demo_host}" --seconds 600 --plugin "${plugin}" >"${work}/host.log" 2>&1 &
host=$!
tries=600
until grep -q '^qrm-demo-host: capturing' "${work}/host.log"; do
	if ((--tries == 0)) || ! kill -0 "${host}" 2>/dev/null; then
		cat "${work}/host.log"
		echo "ppa: the headless host never captured" >&2
		exit 1
	fi
	sleep 0.1
done
# "capturing" follows the first drawing, which may not have been published yet: the section is
# asked until it holds a frame.
tries=600
until /usr/bin/qrm-peek >/dev/null; do
	((--tries > 0)) || break
	sleep 0.1
done
status=0
/usr/bin/qrm-peek --png "${work}/frame.png" || status=$?
kill -TERM "${host}"
wait "${host}" || { cat "${work}/host.log"; echo "ppa: the headless host failed" >&2; exit 1; }
if ((status != 0)); then
	echo "ppa: qrm-peek --png exited with ${status}" >&2
	exit 1
fi
python3 - "${work}/frame.png" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (640, 360), f"a {width}x{height} frame, not the demo's 640x360"
PY
echo "---- ppa: passed"
