#!/usr/bin/env bash
# What scripts/obs-roots.sh removes as root, and what it leaves alone: in a temporary QRM_ROOTS_DIR
# with fake roots, in a mount namespace of its own (bind mounts below the roots), with a double
# for mmdebstrap on PATH that records how it was run and then dies as a killed build does.
# Needs root (mount namespaces, mounts); exits 77, skipped, without it.
# usage: tests/packages/root-removal-test.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if ((EUID != 0)); then
	echo "root-removal-test: needs root; skipped"
	exit 77
fi
if [[ ${QRM_ROOT_REMOVAL_TEST_NS:-} != "$$" ]]; then
	# The mounts this test makes stay in here; exec keeps the pid, which marks the namespace.
	export QRM_ROOT_REMOVAL_TEST_NS=$$
	exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/root-removal-test.XXXXXX)
trap 'umount -R "${work}" 2>/dev/null; rm -rf --one-file-system "${work}"' EXIT
# A tmpfs of its own, so that umount -R on it in the trap clears whatever a failed case left.
mount -t tmpfs tmpfs "${work}"

export QRM_ROOTS_DIR=${work}/roots
# shellcheck source=scripts/obs-roots.sh
source "${source_dir}/scripts/obs-roots.sh"
set +e
# No mirror is reached: mmdebstrap is the double below.
qrm_mirror_uri() { echo "http://mirror.invalid/debian"; }

failures=0 cases_done=0
fail() {
	echo "FAILED: $*"
	failures=$((failures + 1))
}

# ---- the double for mmdebstrap: records its arguments, its mount namespace and whether the mark
# was in its target, mounts a tmpfs inside the target as mmdebstrap mounts /proc, and dies by
# SIGKILL with the mount in place.
mkdir -p "${work}/bin"
cat >"${work}/bin/mmdebstrap" <<'EOF'
#!/usr/bin/env bash
target=${@: -2:1}
{
	echo "args: $*"
	echo "namespace: $(readlink /proc/self/ns/mnt)"
	[[ -f ${target}/.qrm-root-building ]] && echo "mark: present"
} >>"${QRM_FAKE_MMDEBSTRAP_LOG}"
mkdir -p "${target}/proc" && mount -t tmpfs mmdebstrap-proc "${target}/proc"
kill -KILL $$
EOF
chmod +x "${work}/bin/mmdebstrap"
export PATH=${work}/bin:${PATH} QRM_FAKE_MMDEBSTRAP_LOG=${work}/mmdebstrap.log

mounted_below() {
	local mounts
	mapfile -d '' mounts < <(qrm_mounts_below "$1")
	((${#mounts[@]}))
}

# ---- suite names: only the known ones, so that no path outside QRM_ROOTS_DIR is reached.
mkdir -p "${QRM_ROOTS_DIR}" "${work}/elsewhere"
echo keep >"${work}/elsewhere/file"
for suite in ../elsewhere ../elsewhere/file elsewhere Bookworm sid "" "bookworm/.." "book worm" -rf; do
	rm -f "${QRM_FAKE_MMDEBSTRAP_LOG}"
	if qrm_ensure_root "${suite}" >/dev/null 2>&1; then
		fail "suite '${suite}' was taken"
	fi
	[[ -e ${QRM_FAKE_MMDEBSTRAP_LOG} ]] && fail "suite '${suite}': mmdebstrap ran"
	[[ $(cat "${work}/elsewhere/file" 2>/dev/null) == keep ]] || fail "suite '${suite}': a file outside the roots is gone"
	cases_done=$((cases_done + 1))
done
for suite in bookworm trixie forky; do
	qrm_check_suite "${suite}" || fail "known suite ${suite} refused"
done
# prove-packages.sh makes paths of the names too, and refuses before doing anything else.
output=$(timeout 60 "${source_dir}/scripts/prove-packages.sh" ../elsewhere 2>&1)
status=$?
((status != 0)) || fail "prove-packages.sh took suite ../elsewhere"
[[ ${output} == "obs-roots: unknown suite '../elsewhere'"* ]] ||
	fail "prove-packages.sh did not refuse suite ../elsewhere first: ${output:0:200}"

# ---- qrm_remove_root on fake roots: (directory, has the mark, what is mounted below, removed?)
# The mounts: "bind" binds a folder outside with a file inside it at <dir>/dev/shm, "nested" puts
# a tmpfs at <dir>/proc and the bind inside it, "self" mounts a tmpfs on the directory itself.
remove_cases=(
	"marked yes none yes"
	"unmarked no none no"
	"marked-bind yes bind yes"
	"marked-nested yes nested yes"
	"unmarked-bind no bind no"
	"marked-self yes self no"
)
for row in "${remove_cases[@]}"; do
	read -r name marked mounts removed <<<"${row}"
	dir=${work}/fake/${name}
	outside=${work}/outside/${name}
	mkdir -p "${dir}/etc" "${outside}"
	echo host >"${outside}/file"
	[[ ${marked} == yes ]] && echo >"${dir}/${qrm_building_mark}"
	case ${mounts} in
	bind) mkdir -p "${dir}/dev/shm" && mount --bind "${outside}" "${dir}/dev/shm" ;;
	nested)
		mkdir -p "${dir}/proc" && mount -t tmpfs tmpfs "${dir}/proc"
		mkdir -p "${dir}/proc/shm" && mount --bind "${outside}" "${dir}/proc/shm"
		;;
	self) mount -t tmpfs tmpfs "${dir}" && echo >"${dir}/${qrm_building_mark}" ;;
	esac

	qrm_remove_root "${dir}" 2>/dev/null
	status=$?
	if [[ ${removed} == yes ]]; then
		((status == 0)) || fail "${name}: qrm_remove_root failed"
		[[ -e ${dir} ]] && fail "${name}: still there"
	else
		((status != 0)) || fail "${name}: qrm_remove_root succeeded"
		[[ -d ${dir} ]] || fail "${name}: removed"
		[[ ${mounts} == none ]] || mounted_below "${dir}" || fail "${name}: its mount was undone"
	fi
	[[ $(cat "${outside}/file" 2>/dev/null) == host ]] || fail "${name}: the bound folder outside lost its file"
	cases_done=$((cases_done + 1))
done
qrm_remove_root "${work}/fake/absent" || fail "qrm_remove_root of a missing directory failed"

# ---- qrm_ensure_root: leaves someone else's directories alone, and runs mmdebstrap in a marked
# directory in a mount namespace of its own, so that its mounts die with it.
for leftover in bookworm bookworm.new; do
	rm -rf "${QRM_ROOTS_DIR:?}"/* "${QRM_FAKE_MMDEBSTRAP_LOG}"
	mkdir -p "${QRM_ROOTS_DIR}/${leftover}/home"
	echo mine >"${QRM_ROOTS_DIR}/${leftover}/home/file"
	qrm_ensure_root bookworm >/dev/null 2>&1 && fail "${leftover} without the mark: qrm_ensure_root succeeded"
	[[ $(cat "${QRM_ROOTS_DIR}/${leftover}/home/file" 2>/dev/null) == mine ]] ||
		fail "${leftover} without the mark: removed"
	[[ -e ${QRM_FAKE_MMDEBSTRAP_LOG} ]] && fail "${leftover} without the mark: mmdebstrap ran"
	cases_done=$((cases_done + 1))
done

rm -rf "${QRM_ROOTS_DIR:?}"/* "${QRM_FAKE_MMDEBSTRAP_LOG}"
mkdir -p "${QRM_ROOTS_DIR}/trixie/dev/shm" "${work}/outside/shm"
echo host >"${work}/outside/shm/file"
echo >"${QRM_ROOTS_DIR}/trixie/${qrm_building_mark}"
# What a build killed before mmdebstrap had a namespace of its own left: a bind of the host's
# /dev/shm in the root.
mount --bind "${work}/outside/shm" "${QRM_ROOTS_DIR}/trixie/dev/shm"
qrm_ensure_root trixie >/dev/null 2>&1 && fail "ensure_root: a killed mmdebstrap counted as a built root"
log=$(cat "${QRM_FAKE_MMDEBSTRAP_LOG}" 2>/dev/null)
[[ ${log} == *"mark: present"* ]] || fail "ensure_root: mmdebstrap ran without the mark in its target: ${log}"
[[ ${log} == *"--skip=check/empty"* ]] || fail "ensure_root: mmdebstrap would refuse the marked directory: ${log}"
[[ ${log} == *"namespace: "* && ${log} != *"namespace: $(readlink /proc/self/ns/mnt)"* ]] ||
	fail "ensure_root: mmdebstrap ran in this mount namespace: ${log}"
mounted_below "${QRM_ROOTS_DIR}" && fail "ensure_root: mounts are left below ${QRM_ROOTS_DIR}"
[[ -e ${QRM_ROOTS_DIR}/trixie || -e ${QRM_ROOTS_DIR}/trixie.new ]] &&
	fail "ensure_root: the marked old root or the killed build's directory is left"
[[ $(cat "${work}/outside/shm/file" 2>/dev/null) == host ]] || fail "ensure_root: the bound folder lost its file"
cases_done=$((cases_done + 1))

# An error in the functions under test (set -u of obs-roots.sh) ends a whole loop silently.
((cases_done == 9 + ${#remove_cases[@]} + 2 + 1)) || fail "only ${cases_done} cases ran to their end"

if ((failures)); then
	echo "root-removal-test: ${failures} failures"
	exit 1
fi
echo "root-removal-test: passed"
