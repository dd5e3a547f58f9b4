#!/bin/sh
# Runs the refused-shared-memory test as OBS would run for a user who may not write /dev/shm:
# in a mount namespace of its own, on a /dev/shm that only root may write, as the user nobody.
# usage: refused-shm.sh TEST PLUGIN    (as root; exits 77, skipped, otherwise)
set -eu
if [ "$(id -u)" != 0 ]; then
	echo "refused-shm: needs root, for the mount namespace and the change of user" >&2
	exit 77
fi
test_program=$1 plugin=$2
# The user must reach both files, and a build below a private folder (a clone in a mktemp -d, a
# home of mode 700) hides them: they run from a folder of their own that anyone may read.
exec unshare --mount --propagation private sh -eu -c '
	mount -t tmpfs -o mode=0755 tmpfs /dev/shm
	runtime=$(mktemp -d)
	trap "rm -rf \"${runtime}\"" EXIT
	chmod 755 "${runtime}"
	mkdir "${runtime}/bin" "${runtime}/home"
	cp "$1" "$2" "${runtime}/bin/"
	chown nobody "${runtime}/home"
	setpriv --reuid=nobody --regid=nogroup --clear-groups \
		env HOME="${runtime}/home" XDG_RUNTIME_DIR="${runtime}/home" \
		"${runtime}/bin/${1##*/}" --plugin "${runtime}/bin/${2##*/}"
' refused-shm "${test_program}" "${plugin}"
