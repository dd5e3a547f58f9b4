#pragma once

// Copies that are whole: proven by the publisher's completion mark ("qrm_grabber.done", beside
// the section; docs/reader-contract.md), or, where no usable mark exists (a publisher without
// marks, two writers, a mark someone else put there), checked by settling and verifying.

#include "frame-header.h"
#include "section-view.h"

#include <chrono>
#include <stddef.h>
#include <stdint.h>

using whole_frame_clock = std::chrono::steady_clock;

static constexpr uint64_t completion_mark_size = 64;

// The mark's fields as one read of its 64 bytes found them.
struct completion_mark {
	uint32_t magic;
	uint32_t version;
	uint32_t contested;
	uint32_t owner_pid;
	uint64_t begin;
	frame_header header;
	uint64_t end;
	// Bytes 8..47 as read: what must be unchanged after a copy for the copy to be proven.
	uint8_t live[40];
};

enum mark_verdict {
	// The publisher finished the publication the mark names.
	MARK_DONE,
	// It is writing one right now.
	MARK_BUSY,
	// Nothing to trust: wrong magic or version, contested, no live owner, no begin.
	MARK_UNUSABLE,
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
	// A begin the reader waited out once without seeing its end (a publisher that stopped
	// mid-frame, or a mark that lies), or a finished mark that named another frame than the
	// section held. Its copies fall back at once, without waiting again.
	uint64_t distrusted_begin;

	// The frame number the fallback settles, and when the reader first saw it.
	bool have_number;
	uint32_t number;
	whole_frame_clock::time_point number_seen;
	// The reader's own last copy, to estimate how long the publisher's copy of a size takes.
	double ns_per_byte;

	// How long to wait for a publisher that is writing the frame, and the fallback's shortest
	// settling time. A test of the decisions alone sets both to 0.
	std::chrono::microseconds mark_wait;
	std::chrono::microseconds settle_floor;

	whole_frame_counts counts;
	// The fallback's comparison reads the section again in pieces of this size.
	uint8_t compare_piece[65536];
};

void whole_frame_init(whole_frame_reader *w);
// Lets go of the companion, with the section: a new section may come with a new companion.
void whole_frame_release(whole_frame_reader *w);
// Notes a frame number a poll saw, so that the fallback counts its settling time from then.
void whole_frame_note_number(whole_frame_reader *w, uint32_t number);

// Parses the 64 bytes of a companion; false when they could not be read (absent, shrunk).
bool read_completion_mark(const section_view *companion, completion_mark *mark);
// `alive` tells whether the owner's process exists.
mark_verdict judge_mark(const completion_mark *mark, bool owner_alive);
bool process_alive(uint32_t pid);

// Copies the current frame as copy_frame does, but hands it out only whole. STATE_FRAME with the
// pixels when proven or verified; STATE_UNSETTLED when no copy could be made whole in a bounded
// time (a writer that never lets go).
region_state copy_whole_frame(whole_frame_reader *w, const section_view *section, frame_header *header, void *pixels,
			      size_t pixels_size, char *why, size_t why_size);
