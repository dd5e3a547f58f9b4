#include "whole-frame.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <thread>

static constexpr uint32_t mark_magic = 0x444D5251u; // "QRMD"
static constexpr uint32_t mark_version = 1;

// Copies per call before giving up on a writer that changes the frame under every one.
static constexpr int copy_attempts = 12;
static constexpr auto give_up_after = std::chrono::milliseconds(250);
static constexpr auto mark_look_pause = std::chrono::microseconds(200);
static constexpr auto default_mark_wait = std::chrono::milliseconds(50);
// The soak measured a 2 ms wait after a new number to leave few torn copies at 720p.
static constexpr auto default_settle_floor = std::chrono::milliseconds(2);
static constexpr auto settle_ceiling = std::chrono::milliseconds(40);
static constexpr auto companion_retry = std::chrono::milliseconds(20);

static uint64_t le64(const uint8_t *p)
{
	return (uint64_t)read_le32(p) | (uint64_t)read_le32(p + 4) << 32;
}

void whole_frame_init(whole_frame_reader *w)
{
	w->companion = {nullptr, 0, -1};
#ifdef _WIN32
	w->companion.platform = 0;
#endif
	w->companion_open = false;
	w->companion_tried_once = false;
	w->distrusted_begin = 0;
	w->have_number = false;
	w->ns_per_byte = 0;
	w->mark_wait = default_mark_wait;
	w->settle_floor = default_settle_floor;
	w->counts = {0, 0, 0};
}

void whole_frame_release(whole_frame_reader *w)
{
	if (w->companion_open)
		section_view_close(&w->companion);
	w->companion_open = false;
	w->companion_tried_once = false;
	w->have_number = false;
}

void whole_frame_note_number(whole_frame_reader *w, uint32_t number)
{
	if (w->have_number && w->number == number)
		return;
	w->have_number = true;
	w->number = number;
	w->number_seen = whole_frame_clock::now();
}

bool read_completion_mark(const section_view *companion, completion_mark *mark)
{
	uint8_t bytes[completion_mark_size];
	if (companion->size < completion_mark_size || !section_read(companion, 0, bytes, sizeof(bytes)))
		return false;
	// Acquire: the reads after this one (the section's header and pixels, or nothing more after
	// the copy) stay behind it. The publisher stores begin, then the section, then end, with a
	// release fence between. On Linux this read is a pread, a copy made by the kernel on this
	// thread, and the fence orders it like any other load: x86-64 keeps the order of loads
	// against other loads (TSO), so the fence costs only the compiler's freedom there, and on a
	// weaker machine it is the barrier the kernel's copy does not promise. On Windows the same
	// fence stands after a plain copy from the mapped view.
	std::atomic_thread_fence(std::memory_order_acquire);
	mark->magic = read_le32(bytes);
	mark->version = read_le32(bytes + 4);
	mark->contested = read_le32(bytes + 8);
	mark->owner_pid = read_le32(bytes + 12);
	mark->begin = le64(bytes + 16);
	mark->header = {read_le32(bytes + 24), read_le32(bytes + 28), read_le32(bytes + 32), read_le32(bytes + 36)};
	mark->end = le64(bytes + 40);
	memcpy(mark->live, bytes + 8, sizeof(mark->live));
	return true;
}

mark_verdict judge_mark(const completion_mark *mark, bool owner_alive)
{
	if (mark->magic != mark_magic || mark->version != mark_version || mark->contested != 0 || mark->begin == 0 ||
	    !owner_alive)
		return MARK_UNUSABLE;
	return mark->begin == mark->end ? MARK_DONE : MARK_BUSY;
}

// Opens the companion with the section, and looks for it again now and then while there is
// none to trust: the publisher may create it after the section, or replace a stale one.
static void hold_companion(whole_frame_reader *w)
{
	if (w->companion_open)
		return;
	const whole_frame_clock::time_point now = whole_frame_clock::now();
	if (w->companion_tried_once && now - w->companion_tried < companion_retry)
		return;
	w->companion_tried = now;
	w->companion_tried_once = true;
	char why[256];
	w->companion_open =
	    companion_view_open(&w->companion, completion_mark_size, why, sizeof(why)) == SECTION_OPENED;
}

// What the mark says now. A mark that is not worth holding is let go of, to be looked for again.
static mark_verdict look_at_mark(whole_frame_reader *w, completion_mark *mark)
{
	hold_companion(w);
	if (!w->companion_open)
		return MARK_UNUSABLE;
	if (!read_completion_mark(&w->companion, mark)) {
		// It shrank under the reader: nothing the publisher does.
		section_view_close(&w->companion);
		w->companion_open = false;
		return MARK_UNUSABLE;
	}
	// Only a plausible owner is asked about; 0 or a negative pid would name a process group.
	const bool alive = mark->owner_pid > 0 && mark->owner_pid <= INT32_MAX && process_alive(mark->owner_pid);
	const mark_verdict verdict = judge_mark(mark, alive);
	if (verdict == MARK_UNUSABLE) {
		section_view_close(&w->companion);
		w->companion_open = false;
	}
	return verdict;
}

static bool read_pixels(const section_view *section, const frame_header &header, void *pixels)
{
	return section_read(section, header_size, pixels, (size_t)header.stride * header.height);
}

// The copy against the section as it is now, piece by piece: a byte the publisher had not yet
// written when it was copied differs now, unless the publisher stands still in the middle of it.
static bool matches_section(whole_frame_reader *w, const section_view *section, const uint8_t *copy, size_t bytes,
			    bool *readable)
{
	*readable = true;
	for (size_t done = 0; done < bytes;) {
		const size_t piece = bytes - done < sizeof(w->compare_piece) ? bytes - done : sizeof(w->compare_piece);
		if (!section_read(section, header_size + done, w->compare_piece, piece)) {
			*readable = false;
			return false;
		}
		if (memcmp(w->compare_piece, copy + done, piece) != 0)
			return false;
		done += piece;
	}
	return true;
}

// About as long as the publisher's copy of this many bytes takes, judged by the reader's own.
static whole_frame_clock::duration settle_time(const whole_frame_reader *w, uint64_t bytes)
{
	const auto own = std::chrono::nanoseconds((int64_t)(w->ns_per_byte * (double)bytes));
	const auto wanted = std::chrono::duration_cast<whole_frame_clock::duration>(2 * own);
	if (wanted < w->settle_floor)
		return w->settle_floor;
	return wanted < settle_ceiling ? wanted
				       : std::chrono::duration_cast<whole_frame_clock::duration>(settle_ceiling);
}

region_state copy_whole_frame(whole_frame_reader *w, const section_view *section, frame_header *header, void *pixels,
			      size_t pixels_size, char *why, size_t why_size)
{
	const whole_frame_clock::time_point start = whole_frame_clock::now();
	const whole_frame_clock::time_point wait_until = start + w->mark_wait;
	region_state state = STATE_UNSETTLED;
	for (int attempt = 0; attempt < copy_attempts;) {
		// A writer that changes the frame under every copy must not hold the caller for long.
		if (attempt > 0 && whole_frame_clock::now() - start > give_up_after)
			break;
		completion_mark mark;
		mark_verdict verdict = look_at_mark(w, &mark);

		state = read_settled_header(section, header, why, why_size);
		if (state != STATE_FRAME)
			return state;
		const uint64_t bytes = (uint64_t)header->stride * header->height;
		if (bytes > pixels_size)
			return STATE_TOO_SMALL;
		whole_frame_note_number(w, header->frame_number);

		if (verdict == MARK_BUSY) {
			if (mark.begin != w->distrusted_begin && whole_frame_clock::now() < wait_until) {
				std::this_thread::sleep_for(mark_look_pause);
				continue;
			}
			// The publisher stopped mid-frame, or the mark lies: nothing to wait for.
			w->distrusted_begin = mark.begin;
			verdict = MARK_UNUSABLE;
		}
		if (verdict == MARK_DONE && mark.begin == w->distrusted_begin)
			verdict = MARK_UNUSABLE;
		if (verdict == MARK_DONE && !same_header(mark.header, *header)) {
			// Either a publication began between the two reads (the mark shows a new begin
			// now), or someone who writes no mark wrote the section: a publisher without marks,
			// or one that died and left its last mark, whose pid now names another process.
			// Such a mark stays distrusted, or it would be believed when that writer reaches
			// the number it names.
			completion_mark again;
			if (look_at_mark(w, &again) != MARK_UNUSABLE && again.begin != mark.begin &&
			    whole_frame_clock::now() < wait_until)
				continue;
			w->distrusted_begin = mark.begin;
			verdict = MARK_UNUSABLE;
		}
		attempt++;

		if (verdict == MARK_DONE) {
			if (!read_pixels(section, *header, pixels)) {
				say_shrunk(section, why, why_size);
				return STATE_UNREADABLE;
			}
			std::atomic_thread_fence(std::memory_order_acquire);
			frame_header after;
			completion_mark mark_after;
			if (!read_frame_header(section, &after)) {
				say_shrunk(section, why, why_size);
				return STATE_UNREADABLE;
			}
			// Proven only when nothing in bytes 8..47 moved: no begin, no contest, no new owner.
			if (same_header(after, *header) && look_at_mark(w, &mark_after) == MARK_DONE &&
			    memcmp(mark_after.live, mark.live, sizeof(mark.live)) == 0) {
				w->counts.proven++;
				return STATE_FRAME;
			}
			w->counts.torn_rejected++;
			continue;
		}

		// Settle and verify: wait about as long as the publisher's copy takes after the number
		// appeared, copy, compare the copy with the section, read the header again.
		const whole_frame_clock::time_point settled = w->number_seen + settle_time(w, bytes);
		if (whole_frame_clock::now() < settled)
			std::this_thread::sleep_until(settled);
		const whole_frame_clock::time_point copy_start = whole_frame_clock::now();
		if (!read_pixels(section, *header, pixels)) {
			say_shrunk(section, why, why_size);
			return STATE_UNREADABLE;
		}
		if (bytes > 0)
			w->ns_per_byte = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
					     whole_frame_clock::now() - copy_start)
					     .count() /
					 (double)bytes;
		std::atomic_thread_fence(std::memory_order_acquire);
		// A publisher that lost its processor in the middle of the frame leaves it unchanged
		// for a while: the comparison comes a settling time later, so that such a pause has to
		// outlast both.
		std::this_thread::sleep_for(settle_time(w, bytes));
		bool readable = true;
		const bool same_bytes =
		    matches_section(w, section, static_cast<const uint8_t *>(pixels), bytes, &readable);
		frame_header after;
		if (!readable || !read_frame_header(section, &after)) {
			say_shrunk(section, why, why_size);
			return STATE_UNREADABLE;
		}
		if (same_bytes && same_header(after, *header)) {
			w->counts.verified++;
			return STATE_FRAME;
		}
		w->counts.torn_rejected++;
		// The publisher was still at it: give the frame its settling time again from now.
		w->have_number = true;
		w->number = after.frame_number;
		w->number_seen = whole_frame_clock::now();
	}
	return STATE_UNSETTLED;
}
