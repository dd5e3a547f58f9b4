#include "kernel-copy.h"
#include "owner-lock.h"
#include "qrm-wire-format.h"
#include "section-view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char section_name[] = QRM_SECTION_POSIX_NAME;
static const char companion_name[] = QRM_MARK_POSIX_NAME;

// The checks that the plug-in makes before it writes into an object: whatever fails them holds
// bytes from someone else.
// Only the section is worth mapping: the mark's few bytes cost a pread no more than a copy by the
// kernel. Without a mapping (the kernel refuses its copies here, or mmap failed) the reader reads
// through the descriptor alone, as well but slower.
static const uint8_t *map_for_kernel_copies(int fd, uint64_t size)
{
	if (qrm_kernel_copy_refusal(false) != 0)
		return nullptr;
	void *mapping = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
	return mapping == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(mapping);
}

static section_open_status open_object(section_view *region, const char *name, bool single_link, uint64_t min_size,
				       char *why, size_t why_size)
{
	*region = {nullptr, 0, -1};

	// Non-blocking: a FIFO put under the name would otherwise hold the open until a writer came.
	const int fd = shm_open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0) {
		if (errno == ENOENT) {
			snprintf(why, why_size, "no shared memory named %s", name + 1);
			return SECTION_ABSENT;
		}
		snprintf(why, why_size, "cannot open /dev/shm%s: %s", name, strerror(errno));
		return SECTION_UNREADABLE;
	}

	struct stat st;
	if (fstat(fd, &st) != 0) {
		snprintf(why, why_size, "cannot examine /dev/shm%s: %s", name, strerror(errno));
		close(fd);
		return SECTION_UNREADABLE;
	}

	if (!S_ISREG(st.st_mode)) {
		snprintf(why, why_size,
			 "/dev/shm%s is not a regular file; the plug-in never writes into such an object", name);
		close(fd);
		return SECTION_UNREADABLE;
	}

	if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
		snprintf(why, why_size,
			 "/dev/shm%s belongs to uid %u with mode %03o; the plug-in only writes into an object "
			 "of its own user with mode 600",
			 name, (unsigned)st.st_uid, (unsigned)(st.st_mode & 0777));
		close(fd);
		return SECTION_UNREADABLE;
	}

	// A second name for the object would let someone else write it after the publisher's checks.
	if (single_link && st.st_nlink != 1) {
		snprintf(why, why_size, "/dev/shm%s has %lu links; the plug-in only writes into an object of one", name,
			 (unsigned long)st.st_nlink);
		close(fd);
		return SECTION_UNREADABLE;
	}

	// Only the creator sizes the object, and it may be doing so right now (another OBS).
	if (st.st_size == 0) {
		snprintf(why, why_size, "/dev/shm%s has no size yet; its creator has not sized it", name);
		close(fd);
		return SECTION_ABSENT;
	}
	if ((uint64_t)st.st_size < min_size) {
		snprintf(why, why_size, "/dev/shm%s holds %llu bytes, fewer than the %llu it needs", name,
			 (unsigned long long)st.st_size, (unsigned long long)min_size);
		close(fd);
		return SECTION_UNREADABLE;
	}

	region->platform = fd;
	region->size = (uint64_t)st.st_size;
	return SECTION_OPENED;
}

section_open_status section_view_open(section_view *region, char *why, size_t why_size)
{
	const section_open_status status = open_object(region, section_name, false, 0, why, why_size);
	if (status == SECTION_OPENED)
		region->mapped = map_for_kernel_copies((int)region->platform, region->size);
	return status;
}

section_open_status companion_view_open(section_view *region, uint64_t min_size, char *why, size_t why_size)
{
	return open_object(region, companion_name, true, min_size, why, why_size);
}

void section_view_close(section_view *region)
{
	if (region->mapped)
		munmap(const_cast<uint8_t *>(region->mapped), (size_t)region->size);
	if (region->platform >= 0)
		close((int)region->platform);
	*region = {nullptr, 0, -1};
}

bool section_read(const section_view *view, uint64_t offset, void *to, size_t bytes)
{
	if (view->base) {
		memcpy(to, view->base + offset, bytes);
		return true;
	}
	// The kernel's copy and pread copy what the object holds and return short past its end: a
	// shrink under the reader is a result here, never a signal, so the library leaves SIGBUS to the
	// program. What the kernel's copy cannot vouch for is read again through the descriptor, which
	// tells a shrink by a short count.
	const int fd = (int)view->platform;
	if (view->mapped && bytes >= qrm_kernel_copy_min_bytes &&
	    qrm_kernel_copy(to, view->mapped + offset, bytes, false) == bytes && qrm_object_holds(fd, offset + bytes))
		return true;
	uint8_t *into = static_cast<uint8_t *>(to);
	while (bytes > 0) {
		const ssize_t got = pread(fd, into, bytes, (off_t)offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		into += got;
		offset += (uint64_t)got;
		bytes -= (size_t)got;
	}
	return true;
}

bool companion_lock_held(const section_view *companion, bool *held)
{
	return qrm_owner_lock_held((int)companion->platform, held);
}

bool companion_still_named(const section_view *companion)
{
	// What cannot be told about the object held is kept: only a name that leads elsewhere, or
	// nowhere, is followed.
	struct stat held, named;
	if (fstat((int)companion->platform, &held) != 0)
		return true;
	return stat(QRM_MARK_POSIX_PATH, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
