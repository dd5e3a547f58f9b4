/*
 * Opens or creates the shared objects under two fixed names and maps each one whole, shared and
 * writable, through map_fd. A filled probe owns both the mapping and the descriptor, kept in its
 * handle, until probe_release gives them up; a null view marks an empty probe.
 */
#include "section-probe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char section_name[] = "/qrm_grabber";
static const char mark_name[] = "/qrm_grabber.done";

// Takes over fd: a failure closes it, a success leaves it in the probe. An object of size zero is
// refused, since mmap rejects a length of 0.
static bool map_fd(section_probe *probe, int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_size == 0) {
		close(fd);
		return false;
	}
	void *view = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (view == MAP_FAILED) {
		close(fd);
		return false;
	}
	*probe = {static_cast<uint8_t *>(view), (uint64_t)st.st_size, fd};
	return true;
}

bool probe_create(section_probe *probe, uint32_t size, uint8_t fill, unsigned mode)
{
	*probe = {nullptr, 0, -1};
	const int fd = shm_open(section_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	// After creation, so that the umask cannot take bits away.
	if (fchmod(fd, mode) != 0 || ftruncate(fd, size) != 0 || !map_fd(probe, fd)) {
		close(fd);
		shm_unlink(section_name);
		return false;
	}
	memset(probe->view, fill, size);
	return true;
}

bool probe_open(section_probe *probe)
{
	*probe = {nullptr, 0, -1};
	const int fd = shm_open(section_name, O_RDWR | O_CLOEXEC, 0);
	return fd >= 0 && map_fd(probe, fd);
}

void probe_release(section_probe *probe)
{
	if (!probe->view)
		return;
	munmap(probe->view, (size_t)probe->size);
	close((int)probe->handle);
	*probe = {nullptr, 0, -1};
}

bool section_exists()
{
	const int fd = shm_open(section_name, O_RDONLY | O_CLOEXEC, 0);
	// Just a missing name counts as absent; an object that cannot be opened, say for EACCES, still
	// exists.
	if (fd < 0)
		return errno != ENOENT;
	close(fd);
	return true;
}

void remove_section_name()
{
	shm_unlink(section_name);
}

bool probe_open_mark(section_probe *probe)
{
	*probe = {nullptr, 0, -1};
	const int fd = shm_open(mark_name, O_RDWR | O_CLOEXEC, 0);
	return fd >= 0 && map_fd(probe, fd);
}

bool mark_exists()
{
	struct stat st;
	return stat("/dev/shm/qrm_grabber.done", &st) == 0;
}

void remove_mark_name()
{
	shm_unlink(mark_name);
}
