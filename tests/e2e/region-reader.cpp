// The end-to-end test's reader: a separate process that sees the "qrm_grabber" region the way
// the companion application does, by its name, and only through what leaves the host process.
//
// It reads commands from stdin, one a line, and answers each on stdout:
//   open SLOT    maps the region as it is now into SLOT: "ok SIZE", or "absent" when no region
//                of the name exists
//   read SLOT    "region SIZE", a newline, then the SIZE bytes of the mapping held in SLOT
//   close SLOT   lets the mapping go: "ok"
//   quit

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct mapping {
	const uint8_t *bytes;
	size_t size;
};

static const int slot_count = 4;

static void reply(const char *text)
{
	fputs(text, stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

static void release(mapping *held)
{
	if (held->bytes)
		munmap(const_cast<uint8_t *>(held->bytes), held->size);
	held->bytes = nullptr;
	held->size = 0;
}

static void open_region(mapping *held)
{
	release(held);

	const int fd = shm_open("/qrm_grabber", O_RDONLY, 0);
	if (fd < 0) {
		if (errno == ENOENT) {
			reply("absent");
		} else {
			char text[64];
			snprintf(text, sizeof(text), "error %d", errno);
			reply(text);
		}
		return;
	}

	struct stat st;
	void *view = MAP_FAILED;
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
	const int map_error = errno;
	close(fd);

	if (view == MAP_FAILED) {
		char text[64];
		snprintf(text, sizeof(text), "error %d", map_error);
		reply(text);
		return;
	}
	held->bytes = static_cast<const uint8_t *>(view);
	held->size = (size_t)st.st_size;

	char text[64];
	snprintf(text, sizeof(text), "ok %zu", held->size);
	reply(text);
}

static void send_region(const mapping *held)
{
	printf("region %zu\n", held->size);
	if (held->size)
		fwrite(held->bytes, 1, held->size, stdout);
	fflush(stdout);
}

int main()
{
	mapping slots[slot_count] = {};

	char line[128];
	while (fgets(line, sizeof(line), stdin)) {
		char command[16];
		int slot = -1;
		const int fields = sscanf(line, "%15s %d", command, &slot);
		if (fields >= 1 && strcmp(command, "quit") == 0)
			break;
		if (fields != 2 || slot < 0 || slot >= slot_count) {
			reply("error bad-command");
			continue;
		}

		if (strcmp(command, "open") == 0) {
			open_region(&slots[slot]);
		} else if (strcmp(command, "read") == 0) {
			send_region(&slots[slot]);
		} else if (strcmp(command, "close") == 0) {
			release(&slots[slot]);
			reply("ok");
		} else {
			reply("error bad-command");
		}
	}

	for (mapping &held : slots)
		release(&held);
	return 0;
}
