# shellcheck shell=bash
# Making and removing the directories of the Debian roots, as root, under a folder the user may
# point anywhere (QRM_ROOTS_DIR). Sourced by scripts/obs-roots.sh, and by the test
# tests/packages/root-removal-test.sh.
#
# Only a directory that carries the mark written before mmdebstrap ran in it is ours to remove.
# Whatever is mounted below one of ours was left by a killed build (before mmdebstrap ran in a
# mount namespace of its own), and is unmounted first; rm never crosses a mount point, since
# --one-file-system does not see a bind mount of the same filesystem.

qrm_building_mark=.qrm-root-building

# Makes the directory DIR, empty but for the mark. DIR must not exist yet.
qrm_start_root_dir() {
	mkdir -- "$1" || return 1
	echo "made by scripts/obs-roots.sh, which may remove this directory" >"$1/${qrm_building_mark}"
}

# The mount points at DIR and below it in this process's mount namespace, each ended by a NUL.
qrm_mounts_below() {
	local dir mount_point
	dir=$(realpath -e -- "$1") || return 1
	while read -r _ _ _ _ mount_point _; do
		# /proc/self/mountinfo writes a blank, a tab, a newline and a backslash as \040, \011,
		# \012 and \134, and has no other backslash.
		mount_point=$(printf '%b.' "${mount_point//\\/\\0}")
		mount_point=${mount_point%.}
		if [[ ${mount_point} == "${dir}" || ${mount_point} == "${dir}"/* ]]; then
			printf '%s\0' "${mount_point}"
		fi
	done </proc/self/mountinfo
}

qrm_refuse_removal() {
	echo "obs-roots: refusing to remove $1: $2" >&2
	return 1
}

# Removes DIR, a root of ours or one cut off half-way, after unmounting what is mounted below it.
# Removes nothing of a directory without the mark, or that is itself a mount point, or below
# which a mount stays. Succeeds when DIR does not exist.
qrm_remove_root() {
	local dir=$1 real mounts mount_point tries
	[[ -e ${dir} || -L ${dir} ]] || return 0
	if [[ -L ${dir} || ! -d ${dir} ]]; then
		qrm_refuse_removal "${dir}" "not a directory"
		return 1
	fi
	if [[ ! -f ${dir}/${qrm_building_mark} || -L ${dir}/${qrm_building_mark} ]]; then
		qrm_refuse_removal "${dir}" "it has no ${qrm_building_mark}, so scripts/obs-roots.sh did not make it; remove it yourself if it may go"
		return 1
	fi
	real=$(realpath -e -- "${dir}") || return 1
	for ((tries = 0; tries < 100; tries++)); do
		mapfile -d '' mounts < <(qrm_mounts_below "${real}")
		((${#mounts[@]})) || break
		for mount_point in "${mounts[@]}"; do
			if [[ ${mount_point} == "${real}" ]]; then
				qrm_refuse_removal "${dir}" "it is a mount point itself"
				return 1
			fi
		done
		# The first one listed was mounted first: nothing else below it lies above it.
		echo "obs-roots: unmounting ${mounts[0]}, left mounted by an earlier build" >&2
		if ! umount -R -- "${mounts[0]}"; then
			qrm_refuse_removal "${dir}" "${mounts[0]} stays mounted"
			return 1
		fi
	done
	if ((${#mounts[@]})); then
		qrm_refuse_removal "${dir}" "mounts below it keep coming back"
		return 1
	fi
	rm -rf --one-file-system -- "${dir}"
}
