#include "peek-watch.h"

#include <qrm_reader.h>

#include <chrono>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <thread>

// Often enough to see every frame of a 60 or 120 fps source.
static constexpr auto poll_interval = std::chrono::milliseconds(1);
// A frame number that stands still this long: the reader looks at the name again.
static constexpr uint32_t stall_ms = 1000;

// Set by SIGINT or SIGTERM: a watch without --seconds ends only that way, and it still owes the
// caller the exit code of what it saw.
static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int)
{
	stop_requested = 1;
}

struct watch_state {
	qrm_reader *reader;
	int seen;
	char why[256];
	qrm_frame_header frame;
	bool any_frame;
	// The reader's counters at the start of the current second.
	qrm_reader_counters at_second_start;
	// The first frame seen was there already when we looked: not one that arrived while watching.
	bool first_frame_this_second;
	// What to check has been said, under the first `absent` line.
	bool hinted_absent;
};

// Once: a bare `absent` every second tells a new user nothing about where to look.
static void hint_absent(watch_state *w)
{
	if (w->hinted_absent)
		return;
	w->hinted_absent = true;
	printf("    nothing publishes qrm_grabber: check that OBS runs, with the QRM+ Frame grabber filter on a\n"
	       "    source that is shown (in the current scene or a preview)\n");
#ifndef _WIN32
	printf(
	    "    OBS from Flathub shares it only after: flatpak override --user --device=shm com.obsproject.Studio\n");
#endif
}

static void poll_once(watch_state *w)
{
	qrm_frame_header header;
	const int before = w->seen;
	w->seen = qrm_reader_poll(w->reader, &header);
	// A section that could be read a moment ago and now cannot (someone truncated it under the
	// mapping) is said at once: the reader opens the name again at the next poll, and the
	// second's line would not show it.
	if (w->seen == QRM_READER_UNREADABLE && before != QRM_READER_UNREADABLE && before != QRM_READER_ABSENT)
		fprintf(stderr, "qrm-peek: %s\n", qrm_reader_reason(w->reader));
	if (w->seen == QRM_READER_FRAME) {
		w->first_frame_this_second = w->first_frame_this_second || !w->any_frame;
		w->any_frame = true;
		w->frame = header;
	} else if (w->seen != QRM_READER_NEW && w->seen != QRM_READER_CLOSED) {
		snprintf(w->why, sizeof(w->why), "%s", qrm_reader_reason(w->reader));
	}
}

int checked_output(int code)
{
	// Said already, by the watch.
	if (code == EXIT_OUTPUT_FAILED)
		return code;
	errno = 0;
	if (fflush(stdout) == 0 && !ferror(stdout))
		return code;
	const int error = errno;
	fprintf(stderr, "qrm-peek: cannot write to standard output: %s\n", error ? strerror(error) : "write error");
	return EXIT_OUTPUT_FAILED;
}

// False when the line did not reach standard output.
static bool report_second(watch_state *w, unsigned second)
{
	qrm_reader_counters now;
	qrm_reader_get_counters(w->reader, &now);
	const uint64_t new_frames =
	    now.frames_seen - w->at_second_start.frames_seen - (w->first_frame_this_second ? 1 : 0);
	const uint64_t skipped = now.frames_skipped - w->at_second_start.frames_skipped;

	if (new_frames > 0 || w->seen == QRM_READER_FRAME) {
		printf("%us: frame %ux%u stride %u, %llu fps, %llu skipped\n", second, w->frame.width, w->frame.height,
		       w->frame.stride, (unsigned long long)new_frames, (unsigned long long)skipped);
	} else {
		switch (w->seen) {
		case QRM_READER_ABSENT:
			printf("%us: absent\n", second);
			hint_absent(w);
			break;
		case QRM_READER_UNREADABLE:
			printf("%us: cannot read qrm_grabber: %s\n", second, w->why);
			break;
		case QRM_READER_NEW:
			printf("%us: new, no frame yet\n", second);
			break;
		case QRM_READER_CLOSED:
			printf("%us: closed\n", second);
			break;
		default:
			printf("%us: bad header: %s\n", second, w->why);
			break;
		}
	}
	w->at_second_start = now;
	w->first_frame_this_second = false;
	return checked_output(EXIT_FRAME) == EXIT_FRAME;
}

static int exit_code_of(const watch_state &w)
{
	if (w.any_frame)
		return EXIT_FRAME;
	switch (w.seen) {
	case QRM_READER_ABSENT:
		return EXIT_ABSENT;
	case QRM_READER_UNREADABLE:
		return EXIT_UNREADABLE;
	case QRM_READER_NEW:
		return EXIT_NEW;
	case QRM_READER_CLOSED:
		return EXIT_CLOSED;
	case QRM_READER_FRAME:
		return EXIT_FRAME;
	}
	return EXIT_BAD_HEADER;
}

int watch_region(unsigned seconds)
{
	watch_state w = {};
	w.seen = QRM_READER_ABSENT;
	w.reader = qrm_reader_create(stall_ms);
	if (!w.reader) {
		fprintf(stderr, "qrm-peek: out of memory\n");
		return EXIT_UNREADABLE;
	}

	stop_requested = 0;
	void (*previous_int)(int) = signal(SIGINT, request_stop);
	void (*previous_term)(int) = signal(SIGTERM, request_stop);

	bool written = true;
	const auto start = std::chrono::steady_clock::now();
	for (unsigned second = 1; written && (seconds == 0 || second <= seconds) && !stop_requested; second++) {
		const auto report_at = start + std::chrono::seconds(second);
		while (std::chrono::steady_clock::now() < report_at && !stop_requested) {
			poll_once(&w);
			std::this_thread::sleep_for(poll_interval);
		}
		// A part of a second would show a frame rate too low.
		if (!stop_requested)
			written = report_second(&w, second);
	}

	signal(SIGINT, previous_int);
	signal(SIGTERM, previous_term);
	qrm_reader_destroy(w.reader);
	return written ? exit_code_of(w) : EXIT_OUTPUT_FAILED;
}
