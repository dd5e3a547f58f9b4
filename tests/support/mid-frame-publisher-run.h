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
// Starts any program driven by cues the same way, perhaps through a wrapper such as `unshare` or
// `bwrap` that runs it in namespaces of its own.
bool mid_frame_publisher_run(mid_frame_publisher *p, char *const argv[]);
// Sends one line (without its newline).
bool mid_frame_publisher_say(mid_frame_publisher *p, const char *line);
// Waits for the publisher's next line; true when it is `expected`. `got` receives the line.
bool mid_frame_publisher_expect(mid_frame_publisher *p, const char *expected, char *got, size_t got_size);
// Lets the publisher go on to its next step.
bool mid_frame_publisher_go_on(mid_frame_publisher *p);
// SIGKILL, and the child reaped: from then on its id names no process of ours, not even a zombie,
// which would still count as running.
void mid_frame_publisher_kill(mid_frame_publisher *p);
// SIGKILL to what a wrapper started in a pid namespace of its own (the namespace's first process,
// whose death ends every other one in it), or to the child itself when it started nothing; the
// wrapper reaped. Once this returns, the publisher is gone, with all it held.
void mid_frame_publisher_kill_inside(mid_frame_publisher *p);
// Ends its input, so that it exits where it stands, and reaps it.
void mid_frame_publisher_stop(mid_frame_publisher *p);
