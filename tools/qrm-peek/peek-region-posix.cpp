/*
 * Opens the shared memory object by name, checks its type, owner and mode, and maps it whole for
 * reading. A failure writes its reason into why and leaves the region empty, so that
 * peek_region_close does nothing. On success the region owns the descriptor and the mapping until
 * it is closed.
 */
#include "peek-region.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char section_name[] = "/qrm_grabber";

peek_open_status peek_region_open(peek_region *region, char *why, size_t why_size)
{
	*region = {nullptr, 0, -1};

	// Non-blocking: a FIFO put under the name would otherwise hold the open until a writer came.
	const int fd = shm_open(section_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0) {
		if (errno == ENOENT) {
			snprintf(why, why_size, "no shared memory named qrm_grabber");
			return PEEK_ABSENT;
		}
		snprintf(why, why_size, "cannot open /dev/shm%s: %s", section_name, strerror(errno));
		return PEEK_UNREADABLE;
	}

	// Examines the open descriptor, not the name, so the checks hold for the very object mapped
	// below.
	struct stat st;
	if (fstat(fd, &st) != 0) {
		snprintf(why, why_size, "cannot examine /dev/shm%s: %s", section_name, strerror(errno));
		close(fd);
		return PEEK_UNREADABLE;
	}

	if (!S_ISREG(st.st_mode)) {
		snprintf(why, why_size,
			 "/dev/shm%s is not a regular file; the plug-in never writes into such an object",
			 section_name);
		close(fd);
		return PEEK_UNREADABLE;
	}

	// The plug-in refuses such an object and never writes into it, so whatever it holds
	// comes from someone else.
	if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
		snprintf(why, why_size,
			 "/dev/shm%s belongs to uid %u with mode %03o; the plug-in only writes into an object "
			 "of its own user with mode 600",
			 section_name, (unsigned)st.st_uid, (unsigned)(st.st_mode & 0777));
		close(fd);
		return PEEK_UNREADABLE;
	}

	// Filled in before the test for size 0, as mmap refuses an empty length: an empty object
	// counts as opened, with a null base and a descriptor to close.
	region->platform = fd;
	region->size = (uint64_t)st.st_size;
	if (st.st_size == 0)
		return PEEK_OPENED;

	void *view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
	if (view == MAP_FAILED) {
		snprintf(why, why_size, "cannot map /dev/shm%s: %s", section_name, strerror(errno));
		close(fd);
		*region = {nullptr, 0, -1};
		return PEEK_UNREADABLE;
	}
	region->base = static_cast<const uint8_t *>(view);
	return PEEK_OPENED;
}

void peek_region_close(peek_region *region)
{
	// An empty object has a descriptor but no mapping, so the two are tested separately.
	if (region->base)
		munmap(const_cast<uint8_t *>(region->base), (size_t)region->size);
	if (region->platform >= 0)
		close((int)region->platform);
	*region = {nullptr, 0, -1};
}
