// mid-frame-publisher WIDTH HEIGHT: a publisher that stops in the middle of a frame on cue, for
// tests of what readers do with a frame that was begun and never finished.
//
// It writes the section and its completion mark in the plug-in's order (the mark's begin and
// header, the section's header, the pixels, the mark's end), every pixel byte the frame number's
// low byte, and names itself in the mark by its id and start time. Driven over its standard input
// and output, one line each way, so that a test never has to guess how far it got:
//
//   it prints "whole 1"       frame 1 published and finished; waits for a line
//   it prints "mid-frame 2"   frame 2 begun, half of its rows written; waits for a line
//   it prints "finished 2"    the rest of frame 2 and the end written; waits for end of input
//
// End of input while it waits makes it exit where it stands, as a crash would. Any fresh section
// and mark under the names replace the old ones, which it removes first.

#include "little-endian.h"

#include "qrm-wire-format.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

struct publisher {
	int section;
	int mark;
	uint32_t width;
	uint32_t height;
	uint64_t sequence;
};

static void fail(const char *what)
{
	fprintf(stderr, "mid-frame-publisher: %s: %s\n", what, strerror(errno));
	exit(1);
}

static void write_at(int fd, const void *bytes, size_t size, off_t offset, const char *what)
{
	if (pwrite(fd, bytes, size, offset) != (ssize_t)size)
		fail(what);
}

// Read here rather than through process-identity.h, so that the reader's own parsing is checked
// against an independent one: field 22 of /proc/self/stat, counted after the command name.
static uint64_t own_start_time()
{
	char stat[1024];
	const int fd = open("/proc/self/stat", O_RDONLY);
	const ssize_t got = fd < 0 ? -1 : read(fd, stat, sizeof(stat) - 1);
	if (fd >= 0)
		close(fd);
	if (got <= 0)
		fail("cannot read /proc/self/stat");
	stat[got] = '\0';
	char *field = strrchr(stat, ')');
	if (!field)
		fail("no command name in /proc/self/stat");
	char *save = nullptr;
	char *token = strtok_r(field + 1, " ", &save);
	for (int number = 3; token && number < 22; number++)
		token = strtok_r(nullptr, " ", &save);
	if (!token)
		fail("no start time in /proc/self/stat");
	return strtoull(token, nullptr, 10);
}

static int create_fresh(const char *name, size_t size)
{
	shm_unlink(name);
	const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0 || ftruncate(fd, (off_t)size) != 0)
		fail(name);
	return fd;
}

static void open_objects(publisher *p)
{
	p->section = create_fresh(QRM_SECTION_POSIX_NAME, qrm_header_size + (size_t)p->width * 4 * p->height);
	p->mark = create_fresh(QRM_MARK_POSIX_NAME, qrm_mark_size);
	// As the plug-in does: the start time before the id, so that the id never stands beside
	// another process's start time.
	uint8_t start[8];
	put64(start, own_start_time());
	write_at(p->mark, start, sizeof(start), qrm_mark_owner_start_at, "mark");
	uint8_t identity[16];
	put32(identity + qrm_mark_magic_at, qrm_mark_magic);
	put32(identity + qrm_mark_version_at, qrm_mark_version);
	put32(identity + qrm_mark_contested_at, 0);
	put32(identity + qrm_mark_owner_pid_at, (uint32_t)getpid());
	write_at(p->mark, identity, sizeof(identity), 0, "mark");
	p->sequence = (uint64_t)getpid() << 32;
}

static void begin_frame(publisher *p, uint32_t number)
{
	p->sequence++;
	uint8_t header[qrm_header_size];
	put32(header + qrm_header_width, p->width);
	put32(header + qrm_header_height, p->height);
	put32(header + qrm_header_stride, p->width * 4);
	put32(header + qrm_header_frame_number, number);
	uint8_t begin[8 + qrm_header_size];
	put64(begin, p->sequence);
	memcpy(begin + 8, header, sizeof(header));
	write_at(p->mark, begin, sizeof(begin), qrm_mark_begin_at, "mark");
	write_at(p->section, header, sizeof(header), 0, "section");
}

static void write_rows(publisher *p, uint32_t number, uint32_t first_row, uint32_t rows)
{
	const size_t row_bytes = (size_t)p->width * 4;
	const std::vector<uint8_t> pixels(row_bytes * rows, (uint8_t)number);
	write_at(p->section, pixels.data(), pixels.size(), (off_t)(qrm_header_size + row_bytes * first_row), "section");
}

static void end_frame(publisher *p)
{
	uint8_t end[8];
	put64(end, p->sequence);
	write_at(p->mark, end, sizeof(end), qrm_mark_end_at, "mark");
}

static void say(const char *line)
{
	printf("%s\n", line);
	fflush(stdout);
}

// Waits for the test's next line; end of input ends the publisher right here.
static void wait_for_cue()
{
	for (;;) {
		char c;
		const ssize_t got = read(STDIN_FILENO, &c, 1);
		if (got == 1 && c == '\n')
			return;
		if (got == 0 || (got < 0 && errno != EINTR))
			_exit(0);
	}
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: mid-frame-publisher WIDTH HEIGHT\n");
		return 2;
	}
	publisher p = {};
	p.width = (uint32_t)strtoul(argv[1], nullptr, 10);
	p.height = (uint32_t)strtoul(argv[2], nullptr, 10);
	if (p.width == 0 || p.height < 2) {
		fprintf(stderr, "mid-frame-publisher: the frame needs a width and at least two rows\n");
		return 2;
	}
	open_objects(&p);

	begin_frame(&p, 1);
	write_rows(&p, 1, 0, p.height);
	end_frame(&p);
	say("whole 1");
	wait_for_cue();

	const uint32_t half = p.height / 2;
	begin_frame(&p, 2);
	write_rows(&p, 2, 0, half);
	say("mid-frame 2");
	wait_for_cue();

	write_rows(&p, 2, half, p.height - half);
	end_frame(&p);
	say("finished 2");
	for (;;)
		wait_for_cue();
}
