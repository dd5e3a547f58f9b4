// The benchmark's reader: another process that, like the companion application, watches the
// "qrm_grabber" region and copies out every frame it sees published, so that the filter is measured
// with a reader competing for the processor and the memory bus.
//
// Each line on stdin asks for the counts so far; the answer on stdout is
//   copied N missed M last F cpu_us T
// N frames copied out, M frame numbers that went by between two polls without being copied, the
// last frame number seen (-1 before the first) and the processor time the reader has used. "quit" or the end of stdin
// ends it.

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

struct region {
	const volatile uint32_t *header;
	const uint8_t *bytes;
	size_t size;
};

static bool open_region(region *held)
{
	const int fd = shm_open("/qrm_grabber", O_RDONLY, 0);
	if (fd < 0)
		return false;
	struct stat st;
	void *view = MAP_FAILED;
	if (fstat(fd, &st) == 0 && st.st_size > 16)
		view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (view == MAP_FAILED)
		return false;
	held->bytes = static_cast<const uint8_t *>(view);
	held->header = static_cast<const volatile uint32_t *>(view);
	held->size = (size_t)st.st_size;
	return true;
}

int main()
{
	region held = {};
	std::vector<uint8_t> copy;
	unsigned long long copied = 0, missed = 0;
	long long last = -1;

	pollfd input = {STDIN_FILENO, POLLIN, 0};
	char line[64];
	for (;;) {
		// The poll doubles as the pause between two looks at the header.
		const bool asked = poll(&input, 1, 1) > 0;
		if (held.header || open_region(&held)) {
			const uint32_t width = held.header[0], height = held.header[1], number = held.header[3];
			const size_t bytes = (size_t)width * height * 4u;
			if (width && width != 0xFFFFFFFFu && (long long)number != last && bytes <= held.size - 16) {
				copy.resize(bytes);
				memcpy(copy.data(), held.bytes + 16, bytes);
				copied++;
				if (last >= 0 && number > last + 1)
					missed += number - (unsigned long long)last - 1;
				last = number;
			}
		}
		// Answered after the look, so that the answer is never a poll behind.
		if (asked) {
			if (!fgets(line, sizeof(line), stdin) || strncmp(line, "quit", 4) == 0)
				break;
			timespec cpu;
			clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
			printf("copied %llu missed %llu last %lld cpu_us %lld\n", copied, missed, last,
			       (long long)cpu.tv_sec * 1000000 + cpu.tv_nsec / 1000);
			fflush(stdout);
		}
	}
	if (held.bytes)
		munmap(const_cast<uint8_t *>(held.bytes), held.size);
	return 0;
}
