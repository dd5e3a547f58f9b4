// A second process that reads "qrm_grabber" through qrm-reader.dll on request and tells what it
// was handed: whether each frame's rows all come from one publication (each row's first pixel
// carries its picture's generation in red, frame-pattern.h). One command per line on stdin, one
// answer per line on stdout:
//
//   wait MS       qrm_reader_wait_frame for up to MS ms: "frame N gen G whole" (or "torn"), or
//                 the result's name and the library's reason, as in "timeout: ..."
//   race SECONDS  read every frame it can for that long: "frames F torn T proven P verified V"
//   integrity     the library's integrity counters: "proven P verified V rejected R"
//   quit          end, with exit code 0
//
// End of input ends it too, so a reader whose host died does not stay behind.

#include "frame-pattern.h"

#include <qrm_reader.h>

#include <chrono>
#include <stdio.h>
#include <string.h>
#include <vector>

static std::vector<uint8_t> frame;

// The frame in `frame`, copied by qrm_reader_wait_frame: QRM_READER_FRAME or why not.
static int wait_for(qrm_reader *reader, uint32_t timeout_ms, qrm_frame_header *header)
{
	int result = qrm_reader_wait_frame(reader, timeout_ms, frame.data(), frame.size(), header);
	if (result == QRM_READER_BUFFER_TOO_SMALL) {
		frame.resize((size_t)header->stride * header->height);
		result = qrm_reader_wait_frame(reader, timeout_ms, frame.data(), frame.size(), header);
	}
	return result;
}

static bool whole(const qrm_frame_header &header)
{
	const uint8_t generation = frame[2];
	for (uint32_t y = 1; y < header.height; y++)
		if (frame[(size_t)y * header.stride + 2] != generation)
			return false;
	return true;
}

static void wait(qrm_reader *reader, uint32_t timeout_ms, char *answer, size_t size)
{
	qrm_frame_header header;
	const int result = wait_for(reader, timeout_ms, &header);
	if (result == QRM_READER_FRAME)
		snprintf(answer, size, "frame %u gen %u %s", header.frame_number, frame[2],
			 whole(header) ? "whole" : "torn");
	else
		snprintf(answer, size, "%s: %s", qrm_reader_result_name(result), qrm_reader_reason(reader));
}

static void race(qrm_reader *reader, unsigned seconds, char *answer, size_t size)
{
	qrm_reader_integrity before = {};
	qrm_reader_get_integrity(reader, &before);
	unsigned long frames = 0, torn = 0;
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		qrm_frame_header header;
		if (wait_for(reader, 50, &header) != QRM_READER_FRAME)
			continue;
		frames++;
		torn += !whole(header);
	}
	qrm_reader_integrity after = {};
	qrm_reader_get_integrity(reader, &after);
	snprintf(answer, size, "frames %lu torn %lu proven %llu verified %llu", frames, torn,
		 (unsigned long long)(after.frames_proven - before.frames_proven),
		 (unsigned long long)(after.frames_verified - before.frames_verified));
}

int main(void)
{
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	char line[256];
	while (fgets(line, sizeof(line), stdin)) {
		char answer[512];
		unsigned value;
		line[strcspn(line, "\r\n")] = '\0';
		if (strncmp(line, "quit", 4) == 0)
			break;
		if (sscanf(line, "wait %u", &value) == 1) {
			wait(reader, value, answer, sizeof(answer));
		} else if (sscanf(line, "race %u", &value) == 1) {
			race(reader, value, answer, sizeof(answer));
		} else if (strncmp(line, "integrity", 9) == 0) {
			qrm_reader_integrity integrity = {};
			qrm_reader_get_integrity(reader, &integrity);
			snprintf(answer, sizeof(answer), "proven %llu verified %llu rejected %llu",
				 (unsigned long long)integrity.frames_proven,
				 (unsigned long long)integrity.frames_verified,
				 (unsigned long long)integrity.torn_rejected);
		} else {
			snprintf(answer, sizeof(answer), "unknown command: %s", line);
		}
		printf("%s\n", answer);
		fflush(stdout);
	}
	qrm_reader_destroy(reader);
	return 0;
}
