#!/usr/bin/env bash
# Runs inside a Debian root with one suite's OBS Studio (scripts/prove-packages.sh puts it there):
# the release .deb installed with apt as a user would, the headless end-to-end test built against
# this suite's libobs and loading the installed module, and the real OBS app driven over
# obs-websocket. /src is the clone (read-only), /dist the packages, /build this suite's own
# persistent build and log folder.
set -euo pipefail
suite=$1
export DEBIAN_FRONTEND=noninteractive
plugin=/usr/lib/x86_64-linux-gnu/obs-plugins/quorrimplus-framegrabber.so

echo "---- ${suite}: OBS $(dpkg-query -W -f='${Version}' obs-studio), libobs $(dpkg-query -W -f='${Version}' 'libobs0*' | head -n 1)"

# OBS as it is before our package: the app test compares its error lines and leak count with this.
rm -rf /build/obs-app
python3 /src/tests/packages/obs-app-test.py baseline /build/obs-app/baseline

echo "---- ${suite}: apt-get install the .deb"
debs=(/dist/quorrimplus-framegrabber_*_amd64.deb)
apt-get install -y "${debs[@]}"
test -f "${plugin}"
test -x /usr/bin/qrm-peek
test -f /usr/share/doc/quorrimplus-framegrabber/reader-contract.md
test -f /usr/include/qrm_reader.h
test -f /usr/lib/x86_64-linux-gnu/pkgconfig/qrm-reader.pc
# The installed module finds the installed library, and both answer.
(cd / && python3 -c "import qrm_grabber; r = qrm_grabber.Reader(timeout=1); print('qrm_grabber:', r.state()); r.close()")

echo "---- ${suite}: headless libobs end-to-end test, built against this suite's libobs"
cmake -S /src -B /build/e2e -DCMAKE_BUILD_TYPE=Debug -DQRM_BUILD_TESTS=ON -DQRM_BUILD_FUZZ=OFF >/build/e2e-configure.log 2>&1 ||
	{ tail -n 30 /build/e2e-configure.log; exit 1; }
cmake --build /build/e2e -j2 --target qrm-e2e-test qrm-e2e-reader qrm-e2e-library-reader >/build/e2e-build.log 2>&1 ||
	{ tail -n 30 /build/e2e-build.log; exit 1; }
/build/e2e/tests/e2e/qrm-e2e-test --plugin "${plugin}" --reader /build/e2e/tests/e2e/qrm-e2e-reader \
	--library-reader /build/e2e/tests/e2e/qrm-e2e-library-reader

echo "---- ${suite}: the OBS app under Xvfb, driven over obs-websocket"
python3 /src/tests/packages/obs-app-test.py filter /build/obs-app/filter
echo "---- ${suite}: passed"
