// A validating reader of the "qrm_grabber" region for the soak and crash tests. It follows the
// reader contract's copy procedure (header, copy, header again), reopens the name on the closed
// mark and when the frame number stands still, and checks every copy it accepts:
//
// - the header fits the object: stride = width x 4, 16 + stride x height within the object;
// - every row carries the same counter (the soak's counter pattern), else a torn copy slipped by;
// - frame numbers rise within an object, unless --restarts allows a new publisher to start over;
// - an object left for another under the name carried the closed mark, unless --restarts.
//
//   qrm-soak-reader --seconds N [--stall-ms M] [--settle-ms M] [--restarts] [--events]
//
// The last line: "reader: accepted A torn-caught T torn-slipped S reopens R closed-marks C
// unmarked-leaves U violations V". With --events it also prints, with the wall clock in
// milliseconds (as `date +%s%3N` gives it), each open, each stall, and the first frame accepted
// after each open. SIGTERM or SIGINT ends it early, with the same last line, so that a test can
// stop it on cue instead of guessing how long it must run.

#include "row-counter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t closed_mark = 0xFFFFFFFFu;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
	stop_requested = 1;
}
// A bad header lasting this many polls in a row is no write in progress.
constexpr unsigned bad_polls_allowed = 200;
constexpr int violations_shown = 20;

struct options {
	double seconds = 10;
	unsigned stall_ms = 250;
	bool restarts = false;
	bool events = false;
	// Copy a new frame number only once it has been in the header this long: the publisher writes
	// the header before the pixels, and a copy made right after the header changed races that
	// pixel copy without any way to notice.
	unsigned settle_ms = 0;
};

struct header {
	uint32_t width, height, stride, frame_number;
	bool operator==(const header &) const = default;
};

struct mapping {
	const uint8_t *base;
	uint64_t size;
	ino_t inode;
	bool saw_frame;
	bool saw_closed;
	bool have_number;
	uint32_t last_number;
	uint64_t last_change_ms;
	// The newest frame number seen in the header, and since when.
	uint32_t pending_number;
	uint64_t pending_since_ms;
	bool reported_first;
	unsigned bad_polls;
};

struct totals {
	uint64_t accepted, torn_caught, torn_slipped, reopens, opens, closed_marks, unmarked_leaves, violations;
	uint64_t restarts;
};

options opt;
totals t;
mapping m;
std::vector<uint8_t> copy;

uint64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void violation(const char *fmt, ...)
{
	if (t.violations++ < violations_shown) {
		va_list va;
		va_start(va, fmt);
		fprintf(stderr, "reader: violation: ");
		vfprintf(stderr, fmt, va);
		fprintf(stderr, "\n");
		va_end(va);
	}
}

uint64_t wall_ms()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char *fmt, ...)
{
	if (!opt.events)
		return;
	va_list va;
	va_start(va, fmt);
	printf("%llu ", (unsigned long long)wall_ms());
	vprintf(fmt, va);
	printf("\n");
	fflush(stdout);
	va_end(va);
}

header read_header()
{
	const volatile uint32_t *h = reinterpret_cast<const volatile uint32_t *>(m.base);
	return {h[0], h[1], h[2], h[3]};
}

// Lets the mapping go but remembers what it showed, for the next open to compare with.
void leave()
{
	if (m.base)
		munmap(const_cast<uint8_t *>(m.base), m.size);
	m.base = nullptr;
}

bool is_closed_mark(const header &h)
{
	return h.width == closed_mark && h.height == closed_mark && h.stride == closed_mark && h.frame_number == 0;
}

void saw_closed_mark()
{
	t.closed_marks += m.saw_frame;
	m.saw_closed = true;
}

// Opens the name again, while still holding the old mapping if there is one: a publisher may
// close that object between our last look and this open, and its closed mark must not be missed
// for that. The same object keeps its frame numbers; leaving an object that showed frames for
// another one without having seen its closed mark is counted, and is a violation where only one
// publisher ever runs.
bool open_by_name()
{
	const int fd = shm_open("/qrm_grabber", O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_size < 16) {
		close(fd);
		return false;
	}
	void *view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (view == MAP_FAILED)
		return false;

	if (m.base && is_closed_mark(read_header()))
		saw_closed_mark();
	leave();
	const mapping left = m;
	const bool same = t.opens > 0 && left.inode == st.st_ino;
	if (!same && left.saw_frame && !left.saw_closed) {
		t.unmarked_leaves++;
		if (!opt.restarts)
			violation("the name moved to another object, but the one held never showed the closed mark");
	}
	m = {};
	if (same) {
		m.saw_frame = left.saw_frame;
		m.saw_closed = left.saw_closed;
		m.have_number = left.have_number;
		m.last_number = left.last_number;
	}
	m.base = static_cast<const uint8_t *>(view);
	m.size = (uint64_t)st.st_size;
	m.inode = st.st_ino;
	m.last_change_ms = now_ms();
	t.reopens += t.opens > 0;
	t.opens++;
	event("opened inode %llu size %llu", (unsigned long long)m.inode, (unsigned long long)m.size);
	return true;
}

bool fits(const header &h)
{
	return h.width && h.height && h.width != closed_mark && (uint64_t)h.stride == (uint64_t)h.width * 4 &&
	       16 + (uint64_t)h.stride * h.height <= m.size;
}

void check_accepted(const header &h)
{
	t.accepted++;
	// Every row must carry the first row's counter; a mixture of two frames does not.
	const uint32_t first = soak_row_counter(copy.data());
	for (uint32_t y = 1; y < h.height; y++) {
		const uint32_t row = soak_row_counter(copy.data() + (size_t)y * h.stride);
		if (row != first) {
			if (t.torn_slipped++ < violations_shown)
				fprintf(stderr,
					"reader: torn copy slipped through: #%u %ux%u, row 0 carries %u, row %u %u\n",
					h.frame_number, h.width, h.height, first, y, row);
			break;
		}
	}
	if (m.have_number && h.frame_number <= m.last_number) {
		if (opt.restarts && h.frame_number < m.last_number)
			t.restarts++;
		else
			violation("frame number %u after %u in the same object", h.frame_number, m.last_number);
	}
	if (!m.reported_first)
		event("frame %u %ux%u inode %llu", h.frame_number, h.width, h.height, (unsigned long long)m.inode);
	m.reported_first = true;
	m.saw_frame = true;
	m.have_number = true;
	m.last_number = h.frame_number;
	m.last_change_ms = now_ms();
}

// One look at the region; true when it should be looked at again at once.
bool poll_once()
{
	if (!m.base) {
		open_by_name();
		return false;
	}

	const header before = read_header();
	if (is_closed_mark(before)) {
		saw_closed_mark();
		leave();
		return false;
	}

	const bool stands_still =
	    (m.have_number && before.frame_number == m.last_number) || (before == header{0, 0, 0, 0});
	if (stands_still) {
		if (now_ms() - m.last_change_ms > opt.stall_ms) {
			event("stall");
			// Where the name is gone, the old object is kept and watched.
			if (!open_by_name())
				m.last_change_ms = now_ms();
		}
		return false;
	}

	if (!fits(before)) {
		// Mid-write, a header may mix two; one that stays wrong is no write in progress.
		if (++m.bad_polls == bad_polls_allowed)
			violation("header %ux%u stride %u #%u fits no state of a %llu-byte object", before.width,
				  before.height, before.stride, before.frame_number, (unsigned long long)m.size);
		return false;
	}
	m.bad_polls = 0;
	if (opt.settle_ms) {
		if (before.frame_number != m.pending_number || !m.pending_since_ms) {
			m.pending_number = before.frame_number;
			m.pending_since_ms = now_ms();
		}
		if (now_ms() - m.pending_since_ms < opt.settle_ms)
			return false;
	}

	copy.resize((size_t)before.stride * before.height);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	memcpy(copy.data(), m.base + 16, copy.size());
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	const header after = read_header();
	if (!(after == before)) {
		t.torn_caught++;
		return true;
	}
	check_accepted(before);
	return false;
}

bool parse(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const bool value = i + 1 < argc;
		if (!strcmp(argv[i], "--seconds") && value)
			opt.seconds = atof(argv[++i]);
		else if (!strcmp(argv[i], "--stall-ms") && value)
			opt.stall_ms = (unsigned)atoi(argv[++i]);
		else if (!strcmp(argv[i], "--settle-ms") && value)
			opt.settle_ms = (unsigned)atoi(argv[++i]);
		else if (!strcmp(argv[i], "--restarts"))
			opt.restarts = true;
		else if (!strcmp(argv[i], "--events"))
			opt.events = true;
		else
			return false;
	}
	return opt.seconds > 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (!parse(argc, argv)) {
		fprintf(stderr, "usage: %s --seconds N [--stall-ms M] [--settle-ms M] [--restarts] [--events]\n",
			argv[0]);
		return 2;
	}
	signal(SIGTERM, request_stop);
	signal(SIGINT, request_stop);
	const uint64_t end = now_ms() + (uint64_t)(opt.seconds * 1000);
	while (now_ms() < end && !stop_requested) {
		if (!poll_once())
			usleep(1000);
	}
	leave();
	printf("reader: accepted %llu torn-caught %llu torn-slipped %llu reopens %llu closed-marks %llu "
	       "unmarked-leaves %llu violations %llu\n",
	       (unsigned long long)t.accepted, (unsigned long long)t.torn_caught, (unsigned long long)t.torn_slipped,
	       (unsigned long long)t.reopens, (unsigned long long)t.closed_marks, (unsigned long long)t.unmarked_leaves,
	       (unsigned long long)t.violations);
	return t.violations ? 1 : 0;
}
