#pragma once

// Runs tests/support/mid-frame-publisher as a child and drives it by its cues: the test waits
// for each line the publisher prints, so that what the publisher has written when the test looks
// never depends on how the two were scheduled.

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

struct mid_frame_publisher {
	pid_t pid;
	// The publisher's standard input, and its standard output.
	int cues;
	FILE *lines;
};

// Starts the publisher for a WIDTH x HEIGHT frame. False when it could not be started.
bool mid_frame_publisher_start(mid_frame_publisher *p, const char *program, uint32_t width, uint32_t height);
// Waits for the publisher's next line; true when it is `expected`. `got` receives the line.
bool mid_frame_publisher_expect(mid_frame_publisher *p, const char *expected, char *got, size_t got_size);
// Lets the publisher go on to its next step.
bool mid_frame_publisher_go_on(mid_frame_publisher *p);
// SIGKILL, and the child reaped: from then on its id names no process of ours, not even a zombie,
// which would still count as running.
void mid_frame_publisher_kill(mid_frame_publisher *p);
// Ends its input, so that it exits where it stands, and reaps it.
void mid_frame_publisher_stop(mid_frame_publisher *p);
