#pragma once

// The completion mark's owner lock (qrm_mark_flag_owner_locks): an open-file-description write
// lock on the whole mark object. It belongs to the open object, not to a process id, so the
// kernel tells who holds it the same way in every pid namespace, whatever /proc a process sees,
// and drops it when the owner closes the object or dies, also killed or inside a sandbox. Inline,
// as process-identity.h, so that the plug-in and the reader library each carry it. Linux only.

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <string.h>

enum qrm_owner_lock_result {
	// This open object holds the lock now.
	QRM_OWNER_LOCK_TAKEN,
	// Another open object holds it: its owner runs.
	QRM_OWNER_LOCK_HELD,
	// The kernel or a sandbox refuses such locks here (errno says why): judge by pid instead.
	QRM_OWNER_LOCK_UNAVAILABLE,
};

inline struct flock qrm_owner_lock_range(short type)
{
	struct flock range;
	memset(&range, 0, sizeof(range));
	range.l_type = type;
	range.l_whence = SEEK_SET;
	range.l_start = 0;
	// To the end of the object, however large: the same lock for every side.
	range.l_len = 0;
	return range;
}

// Never waits: a publisher that finds the lock held is a second OBS, not one to wait for.
inline qrm_owner_lock_result qrm_owner_lock_take(int fd)
{
	struct flock range = qrm_owner_lock_range(F_WRLCK);
	if (fcntl(fd, F_OFD_SETLK, &range) == 0)
		return QRM_OWNER_LOCK_TAKEN;
	if (errno == EAGAIN || errno == EACCES)
		return QRM_OWNER_LOCK_HELD;
	return QRM_OWNER_LOCK_UNAVAILABLE;
}

// Asks without taking anything, so that no reader can ever stand in the publisher's way. False
// when the kernel cannot say; `held` is then left alone.
inline bool qrm_owner_lock_held(int fd, bool *held)
{
	struct flock range = qrm_owner_lock_range(F_WRLCK);
	if (fcntl(fd, F_OFD_GETLK, &range) != 0)
		return false;
	*held = range.l_type != F_UNLCK;
	return true;
}
#endif
