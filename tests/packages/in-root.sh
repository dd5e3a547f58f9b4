#!/usr/bin/env bash
# Runs inside a Debian root with one suite's OBS Studio (scripts/prove-packages.sh puts it there):
# first the tarball, as a user without our debs unpacks it into the per-user plug-in folder: its
# qrm-peek and reader library used from there, and its module in the real OBS app; then the
# release .debs installed with apt as a user would, first the OBS package alone (with the
# library it needs), then the others; the headless end-to-end test built against this suite's
# libobs and loading the installed module; where gstreamer1.0-qrm was made, its element and
# OpenCV's capture through it against the demo host. The real OBS app, driven over
# obs-websocket, runs with the OBS package alone installed. /src is the clone (read-only), /dist
# the packages, /build this suite's own persistent build and log folder. There is no network:
# what the debs need beyond the root comes from the extras fetched into it (scripts/obs-roots.sh).
set -euo pipefail
suite=$1
export DEBIAN_FRONTEND=noninteractive
plugin=/usr/lib/x86_64-linux-gnu/obs-plugins/quorrimplus-framegrabber.so

echo "---- ${suite}: OBS $(dpkg-query -W -f='${Version}' obs-studio), libobs $(dpkg-query -W -f='${Version}' 'libobs0*' | head -n 1)"

# OBS as it is before our package: the app test compares its error lines and leak count with this.
rm -rf /build/obs-app
python3 /src/tests/packages/obs-app-test.py baseline /build/obs-app/baseline

shopt -s nullglob
gst_debs=(/dist/gstreamer1.0-qrm_*_amd64.deb)
shopt -u nullglob

# The tarball as a user of another distribution, or of OBS from Flathub, uses it: unpacked into
# the per-user plug-in folder with no deb installed, its tools run and build from there.
echo "---- ${suite}: the tarball: its qrm-peek and reader library from where they were unpacked"
tarball=(/dist/quorrimplus-framegrabber-*-linux-x86_64.tar.gz)
unpacked=/build/tarball/plugins
rm -rf /build/tarball
mkdir -p "${unpacked}"
tar -xzf "${tarball[0]}" -C "${unpacked}"
folder=${unpacked}/quorrimplus-framegrabber
test -f "${folder}/bin/64bit/quorrimplus-framegrabber.so"
ldd "${folder}/tools/qrm-peek" | grep -q "libqrm-reader.so.1 => ${folder}/tools/../lib/" ||
	{ ldd "${folder}/tools/qrm-peek"; echo "the tarball's qrm-peek does not take the tarball's library" >&2; exit 1; }
peek_status=0
"${folder}/tools/qrm-peek" || peek_status=$?
test "${peek_status}" = 2 # absent: no OBS runs yet
printf '#include <qrm_reader.h>\nint main(void) { return qrm_reader_result_name(0) ? 0 : 1; }\n' >/build/tarball/check.c
# shellcheck disable=SC2046 # pkg-config's flags are separate words
cc /build/tarball/check.c -o /build/tarball/check $(PKG_CONFIG_PATH=${folder}/lib/x86_64-linux-gnu/pkgconfig \
	pkg-config --cflags --libs qrm-reader) -Wl,-rpath,"${folder}/lib/x86_64-linux-gnu"
/build/tarball/check
# The Python module unpacked beside them loads the unpacked library (no deb holds one yet); the
# examples came along.
(cd / && PYTHONPATH=${folder}/python python3 -c "import qrm_grabber; r = qrm_grabber.Reader(timeout=0); print('tarball qrm_grabber:', r.state()); r.close()")
for example in live_view.py gst_opencv_capture.py qrmsrc.sh gst-record.sh gst-send.sh gst-receive.sh; do
	test -x "${folder}/examples/${example}" || { echo "the tarball lacks examples/${example}" >&2; exit 1; }
done
echo "---- ${suite}: the OBS app under Xvfb with the tarball's plug-in in the user's plug-in folder"
QRM_APP_TEST_TARBALL=${tarball[0]} python3 /src/tests/packages/obs-app-test.py filter /build/obs-app/tarball

echo "---- ${suite}: apt-get install the OBS package and its library alone"
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before=$(installed)
apt-get install -y --no-install-recommends /dist/quorrimplus-framegrabber_*_amd64.deb /dist/libqrm-reader1_*_amd64.deb
added=$(comm -13 <(echo "${before}") <(installed))
echo "added: ${added//$'\n'/ }"
# python3 is in the root already, for the app test: so what the two ask for themselves counts too.
not_for_obs_users='^(python3|libpython|gstreamer|libgstreamer|gir1\.2-gst)'
if grep -E "${not_for_obs_users}" <<<"${added}"; then
	echo "the OBS package brought the packages above, which an OBS user does not need" >&2
	exit 1
fi
asked=$(dpkg-query -W -f='${Depends}\n' quorrimplus-framegrabber libqrm-reader1 | tr ',' '\n' | awk '{ print $1 }')
if grep -E "${not_for_obs_users}" <<<"${asked}"; then
	echo "the OBS package or its library depends on the packages above" >&2
	exit 1
fi
test -f "${plugin}"
test -x /usr/bin/qrm-peek
test -f /usr/share/doc/quorrimplus-framegrabber/reader-contract.md
# qrm-peek finds the library of the other package.
if ldd /usr/bin/qrm-peek | grep 'not found'; then
	exit 1
fi

# OBS as an OBS user has it with our package, compared with the baseline: before anything else
# is installed, as GStreamer's and OpenCV's dependencies change what OBS itself logs.
echo "---- ${suite}: the OBS app under Xvfb, driven over obs-websocket"
python3 /src/tests/packages/obs-app-test.py filter /build/obs-app/filter

echo "---- ${suite}: the other packages, with the README's install line for readers: every deb at once"
readers_line=$(grep -m 1 -E '^apt install \./\*_[^ ]+_\*\.deb$' /src/README.md)
# As written, in the folder of the packages, but without questions and recommends; with it the
# GStreamer and OpenCV packages for the element's test, and GStreamer's development files that
# configuring the tree's tests needs, from the extras.
# shellcheck disable=SC2086 # the line's glob is the user's, expanded as the user's shell would
(cd /dist && apt-get install -y --no-install-recommends ${readers_line#apt install } /var/cache/qrm-extras/*.deb)
# Every deb in /dist is installed, in its version.
for deb in /dist/*.deb; do
	test "$(dpkg-query -W -f='${Version}' "$(dpkg-deb -f "${deb}" Package)")" = "$(dpkg-deb -f "${deb}" Version)"
done
test -f /usr/include/qrm_reader.h
test -f /usr/lib/x86_64-linux-gnu/pkgconfig/qrm-reader.pc
# A program built on the installed header, .pc and link-time name runs against the library.
printf '#include <qrm_reader.h>\nint main(void) { return qrm_reader_result_name(0) ? 0 : 1; }\n' >/build/dev-check.c
# shellcheck disable=SC2046 # pkg-config's flags are separate words
cc /build/dev-check.c -o /build/dev-check $(pkg-config --cflags --libs qrm-reader)
/build/dev-check
# The installed module finds the installed library, and both answer.
(cd / && python3 -c "import qrm_grabber; r = qrm_grabber.Reader(timeout=1); print('qrm_grabber:', r.state()); r.close()")

echo "---- ${suite}: headless libobs end-to-end test, built against this suite's libobs"
cmake -S /src -B /build/e2e -DCMAKE_BUILD_TYPE=Debug -DQRM_BUILD_TESTS=ON -DQRM_BUILD_FUZZ=OFF >/build/e2e-configure.log 2>&1 ||
	{ tail -n 30 /build/e2e-configure.log; exit 1; }
targets=(qrm-e2e-test qrm-e2e-reader qrm-e2e-library-reader)
((${#gst_debs[@]} == 0)) || targets+=(qrm-demo-host)
cmake --build /build/e2e -j2 --target "${targets[@]}" >/build/e2e-build.log 2>&1 ||
	{ tail -n 30 /build/e2e-build.log; exit 1; }
/build/e2e/tests/e2e/qrm-e2e-test --plugin "${plugin}" --reader /build/e2e/tests/e2e/qrm-e2e-reader \
	--library-reader /build/e2e/tests/e2e/qrm-e2e-library-reader

if ((${#gst_debs[@]})); then
	# The installed element, found in GStreamer's own plug-in directory: no GST_PLUGIN_PATH.
	echo "---- ${suite}: gstreamer1.0-qrm: gst-inspect-1.0, qrmsrc ! appsink and OpenCV's capture against the demo host"
	gst-inspect-1.0 qrmsrc >/build/gst-inspect.log || { cat /build/gst-inspect.log; exit 1; }
	with_demo_host=(python3 /src/tests/python/with-demo-host.py /build/e2e/tools/headless-host/qrm-demo-host --)
	"${with_demo_host[@]}" python3 /src/tests/gst/test_qrmsrc_appsink.py
	"${with_demo_host[@]}" python3 /src/tests/gst/test_gst_examples.py /src/examples /build/gst-examples opencv
fi

echo "---- ${suite}: passed"
