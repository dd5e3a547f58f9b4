// The C API over the reader contract: one reader record per caller, free functions, results as
// plain integers, so that no C++ type crosses into the bindings.

#include "qrm_reader.h"

#include "frame-header.h"
#include "section-view.h"
#include "whole-frame.h"

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

using reader_clock = std::chrono::steady_clock;

// Often enough to see every frame of a 60 or 120 fps source.
static constexpr auto poll_interval = std::chrono::milliseconds(1);
// How long qrm_reader_copy_frame may take to hand out a whole frame: waiting for the end of one
// that the publisher is writing, settling and verifying one without a mark, copying again.
static constexpr auto unfinished_wait = std::chrono::milliseconds(250);
// A jump this large is a new publisher starting from 0 again, not frames lost.
static constexpr uint32_t restart_jump = 0x80000000u;

struct qrm_reader {
	section_view view;
	bool open;
	// Set once the reader has held a section: every later open is a reopen.
	bool held_before;
	std::chrono::milliseconds stall;
	char reason[256];

	bool have_number;
	uint32_t last_number;
	reader_clock::time_point last_change;

	// The frame last handed to the caller, for qrm_reader_wait_frame.
	bool have_returned;
	uint32_t returned_number;

	qrm_reader_counters counters;
	whole_frame_reader whole;
};

qrm_reader *qrm_reader_create(uint32_t stall_ms)
{
	qrm_reader *reader = static_cast<qrm_reader *>(calloc(1, sizeof(qrm_reader)));
	if (!reader)
		return nullptr;
	reader->view = {nullptr, 0, 0};
	whole_frame_init(&reader->whole);
	reader->stall = std::chrono::milliseconds(stall_ms ? stall_ms : QRM_READER_DEFAULT_STALL_MS);
	return reader;
}

// The publisher's next frames go into whatever the name holds next; on Windows our hold would
// also keep a section alive that is too small for the publisher's new size.
static void let_go(qrm_reader *reader)
{
	if (reader->open)
		section_view_close(&reader->view);
	reader->open = false;
	whole_frame_release(&reader->whole);
}

void qrm_reader_destroy(qrm_reader *reader)
{
	if (!reader)
		return;
	let_go(reader);
	free(reader);
}

// False when the name holds nothing to read; `result` then says what.
static bool open_section(qrm_reader *reader, int *result)
{
	if (reader->open)
		return true;
	switch (section_view_open(&reader->view, reader->reason, sizeof(reader->reason))) {
	case SECTION_OPENED:
		break;
	case SECTION_ABSENT:
		*result = QRM_READER_ABSENT;
		return false;
	case SECTION_UNREADABLE:
		*result = QRM_READER_UNREADABLE;
		return false;
	}
	reader->open = true;
	if (reader->held_before)
		reader->counters.reopens++;
	reader->held_before = true;
	// A frame number found standing still in a fresh section counts its stall from now.
	reader->last_change = reader_clock::now();
	return true;
}

static void note_frame(qrm_reader *reader, uint32_t number)
{
	const reader_clock::time_point now = reader_clock::now();
	if (!reader->have_number || number != reader->last_number) {
		const uint32_t jump = number - reader->last_number;
		if (reader->have_number && jump < restart_jump)
			reader->counters.frames_skipped += jump - 1;
		reader->counters.frames_seen++;
		reader->have_number = true;
		reader->last_number = number;
		reader->last_change = now;
		return;
	}
	// A publisher that crashed leaves its last frame behind without a closed mark, and on Linux
	// a new one may have put a fresh object under the name since: look at the name again.
	if (now - reader->last_change >= reader->stall) {
		let_go(reader);
		reader->last_change = now;
	}
}

// The result for the caller of a state that is not a frame, letting go of the section where the
// contract says so.
static int settle_non_frame(qrm_reader *reader, region_state state)
{
	switch (state) {
	case STATE_NEW:
		// A publisher that died before its first frame leaves its new section behind for good,
		// while a later one may have put another under the name: after the stall time, look again.
		if (reader_clock::now() - reader->last_change >= reader->stall) {
			let_go(reader);
			reader->last_change = reader_clock::now();
		}
		return QRM_READER_NEW;
	case STATE_CLOSED:
		let_go(reader);
		return QRM_READER_CLOSED;
	case STATE_BAD:
		// It stayed bad over a few re-reads: not a write in progress. Look at the name afresh.
		let_go(reader);
		return QRM_READER_BAD;
	case STATE_UNREADABLE:
		let_go(reader);
		return QRM_READER_UNREADABLE;
	case STATE_UNSETTLED:
	case STATE_UNFINISHED:
		// A writer changed the frame under every copy, or the mark says the frame is unfinished:
		// no frame is handed out, the section stays held for the next try.
		return QRM_READER_TIMEOUT;
	case STATE_FRAME:
	case STATE_TOO_SMALL:
		break;
	}
	return QRM_READER_BAD;
}

// The reason stays only with the results it explains: a header re-read until it settled may
// have left one behind.
static int finish(qrm_reader *reader, int result)
{
	if (result != QRM_READER_ABSENT && result != QRM_READER_BAD && result != QRM_READER_UNREADABLE &&
	    result != QRM_READER_TIMEOUT)
		reader->reason[0] = '\0';
	return result;
}

static void hand_out(const frame_header &from, qrm_frame_header *to)
{
	if (to)
		*to = {from.width, from.height, from.stride, from.frame_number};
}

int qrm_reader_poll(qrm_reader *reader, qrm_frame_header *header)
{
	int result = QRM_READER_BAD;
	if (!open_section(reader, &result))
		return result;

	frame_header found;
	const region_state state = read_settled_header(&reader->view, &found, reader->reason, sizeof(reader->reason));
	if (state != STATE_FRAME)
		return finish(reader, settle_non_frame(reader, state));
	hand_out(found, header);
	note_frame(reader, found.frame_number);
	whole_frame_note_number(&reader->whole, found.frame_number);
	return finish(reader, QRM_READER_FRAME);
}

// A frame that the publisher is writing is waited for until `wait_until`.
static int copy_until(qrm_reader *reader, void *buffer, size_t buffer_size, qrm_frame_header *header,
		      reader_clock::time_point wait_until)
{
	int result = QRM_READER_BAD;
	if (!open_section(reader, &result))
		return result;

	frame_header copied;
	const region_state state =
	    copy_whole_frame(&reader->whole, &reader->view, &copied, buffer, buffer ? buffer_size : 0, wait_until,
			     reader->reason, sizeof(reader->reason));
	if (state == STATE_TOO_SMALL) {
		hand_out(copied, header);
		note_frame(reader, copied.frame_number);
		return finish(reader, QRM_READER_BUFFER_TOO_SMALL);
	}
	if (state != STATE_FRAME)
		return finish(reader, settle_non_frame(reader, state));
	hand_out(copied, header);
	note_frame(reader, copied.frame_number);
	reader->have_returned = true;
	reader->returned_number = copied.frame_number;
	return finish(reader, QRM_READER_FRAME);
}

// The whole-frame reader's clock, which a test moves instead of time.
static reader_clock::time_point now(qrm_reader *reader)
{
	return reader->whole.now(&reader->whole);
}

int qrm_reader_copy_frame(qrm_reader *reader, void *buffer, size_t buffer_size, qrm_frame_header *header)
{
	return copy_until(reader, buffer, buffer_size, header, now(reader) + unfinished_wait);
}

whole_frame_reader *qrm_reader_whole_frames(qrm_reader *reader)
{
	return &reader->whole;
}

static int wait_for_frame(qrm_reader *reader, uint32_t timeout_ms, void *buffer, size_t buffer_size,
			  qrm_frame_header *header)
{
	const reader_clock::time_point deadline = now(reader) + std::chrono::milliseconds(timeout_ms);
	// Why the last copy handed nothing out, for the caller once the time is up.
	char refused[sizeof(reader->reason)] = "";
	for (;;) {
		qrm_frame_header found;
		const int state = qrm_reader_poll(reader, &found);
		if (state == QRM_READER_UNREADABLE)
			return state;
		if (state == QRM_READER_FRAME &&
		    (!reader->have_returned || found.frame_number != reader->returned_number)) {
			const int copied = copy_until(reader, buffer, buffer_size, header, deadline);
			if (copied == QRM_READER_FRAME || copied == QRM_READER_BUFFER_TOO_SMALL ||
			    copied == QRM_READER_UNREADABLE)
				return copied;
			if (copied == QRM_READER_TIMEOUT)
				snprintf(refused, sizeof(refused), "%s", reader->reason);
		}
		const reader_clock::time_point polled = now(reader);
		if (polled >= deadline) {
			snprintf(reader->reason, sizeof(reader->reason), "%s", refused);
			return QRM_READER_TIMEOUT;
		}
		reader->whole.pause(&reader->whole, deadline - polled < poll_interval
							? deadline - polled
							: reader_clock::duration(poll_interval));
	}
}

int qrm_reader_wait_frame(qrm_reader *reader, uint32_t timeout_ms, void *buffer, size_t buffer_size,
			  qrm_frame_header *header)
{
#ifdef _WIN32
	// Sleep's default granularity of about 16 ms would miss frames of a 60 fps source.
	timeBeginPeriod(1);
#endif
	const int result = wait_for_frame(reader, timeout_ms, buffer, buffer_size, header);
#ifdef _WIN32
	timeEndPeriod(1);
#endif
	return result;
}

const char *qrm_reader_reason(const qrm_reader *reader)
{
	return reader->reason;
}

void qrm_reader_get_counters(const qrm_reader *reader, qrm_reader_counters *counters)
{
	*counters = reader->counters;
}

void qrm_reader_get_integrity(const qrm_reader *reader, qrm_reader_integrity *integrity)
{
	*integrity = {reader->whole.counts.proven, reader->whole.counts.verified, reader->whole.counts.torn_rejected};
}

const char *qrm_reader_result_name(int result)
{
	switch (result) {
	case QRM_READER_ABSENT:
		return "absent";
	case QRM_READER_NEW:
		return "new";
	case QRM_READER_FRAME:
		return "frame";
	case QRM_READER_CLOSED:
		return "closed";
	case QRM_READER_BAD:
		return "bad";
	case QRM_READER_UNREADABLE:
		return "unreadable";
	case QRM_READER_BUFFER_TOO_SMALL:
		return "buffer too small";
	case QRM_READER_TIMEOUT:
		return "timeout";
	}
	return "unknown";
}
