#include "peek-watch.h"
#include "frame-header.h"
#include "peek-region.h"

#include <chrono>
#include <stdio.h>
#include <thread>

// Often enough to see every frame of a 60 or 120 fps source.
static constexpr auto poll_interval = std::chrono::milliseconds(1);
// A header that stays bad this long is not a write in progress; the mapping is dropped and the
// name opened again.
static constexpr unsigned reopen_after_bad_polls = 20;
// A jump this large is a new publisher starting from 0 again, not frames lost.
static constexpr uint32_t restart_jump = 0x80000000u;

enum watch_seen { SEEN_ABSENT, SEEN_UNREADABLE, SEEN_NEW, SEEN_FRAME, SEEN_CLOSED, SEEN_BAD };

struct watch_state {
	peek_region region;
	bool open;
	watch_seen seen;
	char why[256];
	frame_header frame;
	bool any_frame;
	bool have_number;
	uint32_t last_number;
	unsigned bad_polls;
	// Counted over the current second.
	unsigned new_frames;
	uint64_t skipped;
};

static void drop_mapping(watch_state *w)
{
	if (w->open)
		peek_region_close(&w->region);
	w->open = false;
}

static void count_frame(watch_state *w, const frame_header &header)
{
	w->frame = header;
	w->any_frame = true;
	if (!w->have_number) {
		// Already there when we looked: not a frame that arrived while watching.
		w->have_number = true;
		w->last_number = header.frame_number;
		return;
	}
	if (header.frame_number == w->last_number)
		return;

	const uint32_t jump = header.frame_number - w->last_number;
	if (jump < restart_jump)
		w->skipped += jump - 1;
	w->new_frames++;
	w->last_number = header.frame_number;
}

// Someone truncated the object under our mapping. Said at once, since it is no state of the
// publisher's; then the name is opened again, as for any section that went stale.
static void report_shrink(watch_state *w)
{
	snprintf(w->why, sizeof(w->why), "the object shrank below the %llu bytes mapped; opening it again",
		 (unsigned long long)w->region.size);
	fprintf(stderr, "qrm-peek: %s\n", w->why);
	w->seen = SEEN_UNREADABLE;
	w->bad_polls = 0;
	drop_mapping(w);
}

static void poll_once(watch_state *w)
{
	if (!w->open) {
		switch (peek_region_open(&w->region, w->why, sizeof(w->why))) {
		case PEEK_OPENED:
			w->open = true;
			break;
		case PEEK_ABSENT:
			w->seen = SEEN_ABSENT;
			return;
		case PEEK_UNREADABLE:
			w->seen = SEEN_UNREADABLE;
			return;
		}
	}

	frame_header header;
	if (!read_frame_header(&w->region, &header)) {
		report_shrink(w);
		return;
	}
	switch (classify_header(&header, w->region.size, w->why, sizeof(w->why))) {
	case STATE_NEW:
		w->bad_polls = 0;
		w->seen = SEEN_NEW;
		break;
	case STATE_FRAME:
		w->bad_polls = 0;
		w->seen = SEEN_FRAME;
		count_frame(w, header);
		break;
	case STATE_CLOSED:
		// The publisher left this section; its next frames go into whatever the name holds
		// next. On Windows our hold would also keep a too-small section alive.
		w->bad_polls = 0;
		w->seen = SEEN_CLOSED;
		drop_mapping(w);
		break;
	case STATE_UNREADABLE:
		break;
	case STATE_BAD:
		if (++w->bad_polls >= reopen_after_bad_polls) {
			w->bad_polls = 0;
			w->seen = SEEN_BAD;
			drop_mapping(w);
		}
		break;
	}
}

static void report_second(watch_state *w, unsigned second)
{
	if (w->new_frames > 0 || w->seen == SEEN_FRAME) {
		printf("%us: frame %ux%u stride %u, %u fps, %llu skipped\n", second, w->frame.width, w->frame.height,
		       w->frame.stride, w->new_frames, (unsigned long long)w->skipped);
		// A publisher that crashed leaves its last frame behind without a closed mark, and a
		// new one may have put a fresh section under the name since; look again.
		if (w->new_frames == 0)
			drop_mapping(w);
	} else {
		switch (w->seen) {
		case SEEN_ABSENT:
			printf("%us: absent\n", second);
			break;
		case SEEN_UNREADABLE:
			printf("%us: cannot read qrm_grabber: %s\n", second, w->why);
			break;
		case SEEN_NEW:
			printf("%us: new, no frame yet\n", second);
			break;
		case SEEN_CLOSED:
			printf("%us: closed\n", second);
			break;
		case SEEN_BAD:
			printf("%us: bad header: %s\n", second, w->why);
			break;
		case SEEN_FRAME:
			break;
		}
	}
	fflush(stdout);
	w->new_frames = 0;
	w->skipped = 0;
}

static int exit_code_of(const watch_state &w)
{
	if (w.any_frame)
		return EXIT_FRAME;
	switch (w.seen) {
	case SEEN_ABSENT:
		return EXIT_ABSENT;
	case SEEN_UNREADABLE:
		return EXIT_UNREADABLE;
	case SEEN_NEW:
		return EXIT_NEW;
	case SEEN_CLOSED:
		return EXIT_CLOSED;
	case SEEN_BAD:
		return EXIT_BAD_HEADER;
	case SEEN_FRAME:
		break;
	}
	return EXIT_FRAME;
}

int watch_region(unsigned seconds)
{
	watch_state w = {};
	w.seen = SEEN_ABSENT;

	const auto start = std::chrono::steady_clock::now();
	for (unsigned second = 1; seconds == 0 || second <= seconds; second++) {
		const auto report_at = start + std::chrono::seconds(second);
		while (std::chrono::steady_clock::now() < report_at) {
			poll_once(&w);
			std::this_thread::sleep_for(poll_interval);
		}
		report_second(&w, second);
	}

	drop_mapping(&w);
	return exit_code_of(w);
}
