// plugin-publisher WIDTH HEIGHT: the plug-in's own publisher (open_shared_memory, publish_frame,
// the completion mark and its owner lock) outside OBS, with libobs's log replaced by the test
// double, so that a test can run it in a pid namespace, a sandbox or a time namespace of its own.
// Every pixel byte of frame N is N's low byte. Driven over its standard input and output, one
// line each way, so that a test never has to guess how far it got:
//
//   "frame"       it publishes the next frame and prints "published N"
//   "mid-frame"   it begins the next frame, writes half of its pixels and prints "mid-frame N";
//                 the next line makes it write the rest, and it prints "finished N"
//   either        when the frame was not published (it waits for the mark another publisher
//                 is making): "held N", and N stays the next frame's number
//
// End of input while it waits makes it exit where it stands, as a crash would.

#include "image-capture-filter.h"
#include "platform/shm-platform.h"
#include "shared-frame.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

static bool stop_mid_frame;
static uint32_t current_number;
static shm_platform_ops pausing_ops;

static void say(const char *what, uint32_t number)
{
	printf("%s %u\n", what, number);
	fflush(stdout);
}

// The next line of input; end of input ends the publisher right here.
static std::string next_cue()
{
	std::string line;
	for (;;) {
		char c;
		const ssize_t got = read(STDIN_FILENO, &c, 1);
		if (got == 1 && c == '\n')
			return line;
		if (got == 1)
			line += c;
		else if (got == 0 || errno != EINTR)
			_exit(0);
	}
}

// The pixel block is written in one call, after the header: it stops halfway there.
static bool pausing_write(void *section, uint8_t *view, uint32_t offset, const void *bytes, uint32_t count)
{
	if (!stop_mid_frame || offset != sizeof(shared_frame_header) || count < 2)
		return shm_platform_native.write(section, view, offset, bytes, count);
	stop_mid_frame = false;
	const uint32_t half = count / 2;
	if (!shm_platform_native.write(section, view, offset, bytes, half))
		return false;
	say("mid-frame", current_number);
	next_cue();
	return shm_platform_native.write(section, view, offset + half, static_cast<const uint8_t *>(bytes) + half,
					 count - half);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: plugin-publisher WIDTH HEIGHT\n");
		return 2;
	}
	const uint32_t width = (uint32_t)strtoul(argv[1], nullptr, 10);
	const uint32_t height = (uint32_t)strtoul(argv[2], nullptr, 10);
	if (width == 0 || height == 0) {
		fprintf(stderr, "plugin-publisher: the frame needs a width and a height\n");
		return 2;
	}
	pausing_ops = shm_platform_native;
	pausing_ops.write = pausing_write;
	shm_platform = &pausing_ops;

	std::vector<uint8_t> pixels((size_t)width * height * 4);
	image_capture_filter_data filter = {};
	filter.image_data = pixels.data();
	// From 1, so that no frame's bytes look like those of a new section.
	filter.frame_count = 1;
	for (;;) {
		const std::string cue = next_cue();
		if (cue != "frame" && cue != "mid-frame") {
			fprintf(stderr, "plugin-publisher: unknown cue \"%s\"\n", cue.c_str());
			return 2;
		}
		current_number = filter.frame_count;
		memset(pixels.data(), (int)(current_number & 0xFF), pixels.size());
		stop_mid_frame = cue == "mid-frame";
		if (!publish_frame(&filter, width, height))
			say("held", current_number);
		else
			say(cue == "frame" ? "published" : "finished", current_number);
	}
}
