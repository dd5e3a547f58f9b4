// Counts the torn frames that the reader library hands out while a host publishes the soak's
// counter pattern, in which every row's first pixel carries the same per-frame counter: a frame
// whose rows carry more than one counter mixes two publications. Also times each frame from the
// moment its new number showed in the header to the moment the library returned it, and counts
// the waits of 1 s that ended without a frame (a publisher stopped in the middle of one).
//
//   qrm-whole-frames --seconds N [--min-frames F] [--require-whole]
//
// With --min-frames it reads on past the N seconds until F frames were handed out, for at most
// a minute in all: a starved publisher finishes too few frames in a short run to say much.
//
// The last line: "whole-frames: frames F torn T proven P verified V rejected R latency-us
// median M p99 Q timeouts W". With --require-whole it exits 1 when a torn frame was handed out,
// or no frame.

#include "row-counter.h"

#include <qrm_reader.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

bool rows_agree(const std::vector<uint8_t> &frame, const qrm_frame_header &h)
{
	const uint32_t first = soak_row_counter(frame.data());
	for (uint32_t y = 1; y < h.height; y++)
		if (soak_row_counter(frame.data() + (size_t)y * h.stride) != first)
			return false;
	return true;
}

long long percentile(std::vector<long long> values, double p)
{
	if (values.empty())
		return -1;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, (size_t)(p * (double)(values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = 0;
	unsigned long long min_frames = 0;
	bool require_whole = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = atof(argv[++i]);
		else if (strcmp(argv[i], "--min-frames") == 0 && i + 1 < argc)
			min_frames = strtoull(argv[++i], nullptr, 10);
		else if (strcmp(argv[i], "--require-whole") == 0)
			require_whole = true;
		else
			seconds = -1;
	}
	if (seconds <= 0) {
		fprintf(stderr, "usage: %s --seconds N [--min-frames F] [--require-whole]\n", argv[0]);
		return 2;
	}

	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	std::vector<uint8_t> frame;
	std::vector<long long> latencies_us;
	unsigned long long frames = 0, torn = 0, timeouts = 0;
	bool have_last = false;
	uint32_t last_number = 0;
	const steady::time_point start = steady::now();
	const steady::time_point end =
	    start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
	const steady::time_point last_end = std::max(end, start + std::chrono::seconds(60));

	// The first poll that saw the number not yet handed out: a wait that the library gives up
	// on (the publisher still writing) is tried again, and the latency counts from there.
	bool have_seen = false;
	uint32_t seen_number = 0;
	steady::time_point seen;
	for (;;) {
		const steady::time_point now = steady::now();
		if (now >= last_end || (now >= end && frames >= min_frames))
			break;
		qrm_frame_header polled;
		const int state = qrm_reader_poll(reader, &polled);
		if (state != QRM_READER_FRAME || (have_last && polled.frame_number == last_number)) {
			std::this_thread::sleep_for(std::chrono::microseconds(100));
			continue;
		}
		if (!have_seen || polled.frame_number != seen_number) {
			have_seen = true;
			seen_number = polled.frame_number;
			seen = steady::now();
		}
		frame.resize((size_t)polled.stride * polled.height);
		qrm_frame_header got;
		int result = qrm_reader_wait_frame(reader, 1000, frame.data(), frame.size(), &got);
		if (result == QRM_READER_BUFFER_TOO_SMALL) {
			frame.resize((size_t)got.stride * got.height);
			result = qrm_reader_wait_frame(reader, 1000, frame.data(), frame.size(), &got);
		}
		if (result == QRM_READER_TIMEOUT && timeouts++ < 5)
			fprintf(stderr, "whole-frames: no frame in 1 s: %s\n", qrm_reader_reason(reader));
		if (result != QRM_READER_FRAME)
			continue;
		latencies_us.push_back(
		    std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - seen).count());
		frames++;
		if (!rows_agree(frame, got)) {
			torn++;
			if (torn <= 5)
				fprintf(stderr, "whole-frames: frame %u (%ux%u) is torn\n", got.frame_number, got.width,
					got.height);
		}
		have_last = true;
		last_number = got.frame_number;
	}

	qrm_reader_integrity integrity = {};
	qrm_reader_get_integrity(reader, &integrity);
	qrm_reader_destroy(reader);
	printf("whole-frames: frames %llu torn %llu proven %llu verified %llu rejected %llu latency-us median %lld "
	       "p99 %lld timeouts %llu\n",
	       frames, torn, (unsigned long long)integrity.frames_proven, (unsigned long long)integrity.frames_verified,
	       (unsigned long long)integrity.torn_rejected, percentile(latencies_us, 0.5),
	       percentile(latencies_us, 0.99), timeouts);
	return require_whole && (torn > 0 || frames == 0) ? 1 : 0;
}
