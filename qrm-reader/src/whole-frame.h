#pragma once

// Copies that are whole: proven by the publisher's completion mark ("qrm_grabber.done", beside
// the section; docs/reader-contract.md), or, where no mark names the section's frame (a
// publisher without marks, two writers, a mark someone else put there), checked by settling and
// verifying. A frame that its mark calls unfinished is never handed out.

#include "frame-header.h"
#include "qrm-wire-format.h"
#include "section-view.h"

#include <chrono>
#include <stddef.h>
#include <stdint.h>

using whole_frame_clock = std::chrono::steady_clock;

static constexpr uint64_t completion_mark_size = qrm_mark_size;

// The mark's fields as one read of its 64 bytes found them.
struct completion_mark {
	uint32_t magic;
	uint32_t version;
	uint32_t contested;
	uint32_t owner_pid;
	uint64_t begin;
	frame_header header;
	uint64_t end;
	uint64_t owner_start;
	// qrm_mark_flag_owner_locks: the owner's lock, not its id, tells whether it runs.
	uint32_t flags;
	// Bytes 8..47 as read: what must be unchanged after a copy for the copy to be proven.
	uint8_t live[qrm_mark_live_size];
};

enum mark_verdict {
	// The publisher finished the publication the mark names.
	MARK_DONE,
	// A publication was begun and has not ended: the publisher is writing it, or stopped in it.
	MARK_BUSY,
	// Nothing to go by: wrong magic or version, contested, no begin.
	MARK_UNUSABLE,
};

// What one look at the mark found.
struct mark_look {
	mark_verdict verdict;
	completion_mark mark;
	// Whether the publisher that wrote the mark still runs: its lock is held, or, for an owner
	// that does not lock, a process of the same id and start time runs.
	bool owner_running;
};

struct whole_frame_counts {
	uint64_t proven;
	uint64_t verified;
	uint64_t torn_rejected;
};

// One per reader.
struct whole_frame_reader {
	section_view companion;
	bool companion_open;
	// When the companion was last looked for: it is opened with the section, and looked for again
	// now and then while there is none worth holding.
	whole_frame_clock::time_point companion_tried;
	bool companion_tried_once;
	// A finished mark that once named another frame than the section held while it stood still:
	// someone without marks writes the section. It proves nothing until its begin changes, or it
	// would be believed when that writer reaches the number it names.
	uint64_t distrusted_begin;

	// The frame number the fallback settles, and when the reader first saw it.
	bool have_number;
	uint32_t number;
	whole_frame_clock::time_point number_seen;
	// The reader's own last copy, to estimate how long the publisher's copy of a size takes.
	double ns_per_byte;
	// A copy the fallback made whose comparison did not fit before its call's deadline: a later
	// call for the same frame into the same buffer compares it then, instead of copying again, so
	// that waits in short slices (qrmsrc's) still get frames whose checks outlast one slice.
	bool unverified;
	frame_header unverified_header;
	const void *unverified_pixels;
	whole_frame_clock::time_point unverified_copied;

	// The fallback's shortest settling time. A test of the decisions alone sets it to 0.
	std::chrono::microseconds settle_floor;
	// Every wait of the reader for the publisher goes through here, and every reading of the
	// clock: a test puts a writer that moves on cue, and a clock that its waits and reads move,
	// in their place.
	void (*pause)(whole_frame_reader *w, whole_frame_clock::duration how_long);
	whole_frame_clock::time_point (*now)(whole_frame_reader *w);
	void *pause_context;
	// Whether an owner that does not lock still runs (qrm_process_is); a test decides it instead.
	bool (*owner_is)(uint32_t pid, uint64_t start);

	whole_frame_counts counts;
	// The fallback's comparison reads the section again in pieces of this size.
	uint8_t compare_piece[65536];
};

void whole_frame_init(whole_frame_reader *w);
// Lets go of the companion, with the section: a new section may come with a new companion.
void whole_frame_release(whole_frame_reader *w);
// Notes a frame number a poll saw, so that the fallback counts its settling time from then.
void whole_frame_note_number(whole_frame_reader *w, uint32_t number);

// The whole-frame reader inside a qrm_reader, whose clock and waits a test replaces; not exported.
struct qrm_reader;
whole_frame_reader *qrm_reader_whole_frames(qrm_reader *reader);

// Parses the 64 bytes of a companion; false when they could not be read (absent, shrunk).
bool read_completion_mark(const section_view *companion, completion_mark *mark);
mark_verdict judge_mark(const completion_mark *mark);

// Copies the current frame as copy_frame does, but hands it out only whole. STATE_FRAME with the
// pixels when proven or verified. STATE_UNFINISHED when the mark says the frame is unfinished and
// its end did not come by `deadline`, or its publisher is gone; STATE_UNSETTLED when a writer
// changed the frame under every copy, or a frame without a mark could not be settled and verified
// by `deadline`. `why` says which.
//
// The deadline is kept: no wait lasts past it, and no copy or comparison of the frame begins after
// it, so the call returns by the deadline plus one read of the frame (a copy, or the comparison
// that verifies one) and a few reads of the header and mark.
region_state copy_whole_frame(whole_frame_reader *w, const section_view *section, frame_header *header, void *pixels,
			      size_t pixels_size, whole_frame_clock::time_point deadline, char *why, size_t why_size);
