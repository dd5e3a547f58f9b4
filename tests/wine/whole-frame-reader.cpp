// A second process that reads "qrm_grabber" through qrm-reader.dll for as long as it is told and
// counts the frames it was handed whose rows come from more than one publication: each row's
// first pixel carries its picture's generation in red (frame-pattern.h).
//
//   whole-frame-reader SECONDS
//
// Prints "frames N torn T proven P" and exits 0, or 2 on a usage error.

#include "frame-pattern.h"

#include <qrm_reader.h>

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <vector>

int main(int argc, char **argv)
{
	const int seconds = argc == 2 ? atoi(argv[1]) : 0;
	if (seconds <= 0) {
		fprintf(stderr, "usage: whole-frame-reader SECONDS\n");
		return 2;
	}
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	std::vector<uint8_t> frame;
	unsigned long frames = 0, torn = 0;
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		qrm_frame_header header;
		int result = qrm_reader_wait_frame(reader, 50, frame.data(), frame.size(), &header);
		if (result == QRM_READER_BUFFER_TOO_SMALL) {
			frame.resize((size_t)header.stride * header.height);
			result = qrm_reader_wait_frame(reader, 50, frame.data(), frame.size(), &header);
		}
		if (result != QRM_READER_FRAME)
			continue;
		frames++;
		const uint8_t generation = frame[2];
		for (uint32_t y = 1; y < header.height; y++) {
			if (frame[(size_t)y * header.stride + 2] != generation) {
				torn++;
				break;
			}
		}
	}
	qrm_reader_integrity integrity = {};
	qrm_reader_get_integrity(reader, &integrity);
	qrm_reader_destroy(reader);
	printf("frames %lu torn %lu proven %llu\n", frames, torn, (unsigned long long)integrity.frames_proven);
	return 0;
}
