#pragma once

// Exit codes of qrm-peek, one per state of the region, so scripts can tell them apart.
enum peek_exit_code {
	EXIT_FRAME = 0,
	EXIT_USAGE = 1,
	EXIT_ABSENT = 2,
	EXIT_NEW = 3,
	EXIT_CLOSED = 4,
	EXIT_BAD_HEADER = 5,
	EXIT_UNREADABLE = 6,
	EXIT_PNG_FAILED = 7,
	// --png: the publisher is in the middle of the frame, stopped or died there, or rewrites it
	// under every copy.
	EXIT_NO_WHOLE_FRAME = 8,
	// What was printed did not all reach standard output (a full disk, a closed pipe): a script
	// must not take a state it never read for the section's.
	EXIT_OUTPUT_FAILED = 9,
};

// EXIT_OUTPUT_FAILED, said on standard error, when standard output could not take all that was
// printed to it; `code` otherwise.
int checked_output(int code);

// Follows the region for `seconds` seconds (0: without end), or until SIGINT or SIGTERM, and prints
// once a second the frames seen, the frame numbers skipped and the frame size. EXIT_FRAME when at
// least one frame was seen, else the exit code of the last state seen; EXIT_OUTPUT_FAILED, at
// once, when a second's line could not be written.
int watch_region(unsigned seconds);
