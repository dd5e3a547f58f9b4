#include "whole-frame.h"

#include "process-identity.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <thread>

// Copies per call before giving up on a writer that changes the frame under every one; the
// caller's deadline may end the attempts sooner.
static constexpr int copy_attempts = 12;
static constexpr auto mark_look_pause = std::chrono::microseconds(200);
// The soak measured a 2 ms wait after a new number to leave few torn copies at 720p.
static constexpr auto default_settle_floor = std::chrono::milliseconds(2);
static constexpr auto settle_ceiling = std::chrono::milliseconds(40);
static constexpr auto companion_retry = std::chrono::milliseconds(20);

static uint64_t le64(const uint8_t *p)
{
	return (uint64_t)read_le32(p) | (uint64_t)read_le32(p + 4) << 32;
}

static void sleep_for_real(whole_frame_reader *, whole_frame_clock::duration how_long)
{
	std::this_thread::sleep_for(how_long);
}

static whole_frame_clock::time_point clock_for_real(whole_frame_reader *)
{
	return whole_frame_clock::now();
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
	w->unverified = false;
	w->settle_floor = default_settle_floor;
	w->pause = sleep_for_real;
	w->now = clock_for_real;
	w->pause_context = nullptr;
	w->owner_is = qrm_process_is;
	w->counts = {0, 0, 0};
}

void whole_frame_release(whole_frame_reader *w)
{
	if (w->companion_open)
		section_view_close(&w->companion);
	w->companion_open = false;
	w->companion_tried_once = false;
	w->have_number = false;
	w->unverified = false;
}

void whole_frame_note_number(whole_frame_reader *w, uint32_t number)
{
	if (w->have_number && w->number == number)
		return;
	w->have_number = true;
	w->number = number;
	w->number_seen = w->now(w);
}

bool read_completion_mark(const section_view *companion, completion_mark *mark)
{
	uint8_t bytes[completion_mark_size];
	if (companion->size < completion_mark_size || !section_read(companion, 0, bytes, sizeof(bytes)))
		return false;
	// Acquire: the reads after this one (the section's header and pixels, or nothing more after
	// the copy) stay behind it. The publisher stores begin, then the section, then end, with a
	// release fence between. On Linux this read and the section's are copies made by the kernel
	// on this thread (pread, process_vm_readv), and the fence orders them like any other load:
	// x86-64 keeps the order of loads against other loads (TSO), so the fence costs only the
	// compiler's freedom there, and on a weaker machine it is the barrier the kernel's copy does
	// not promise. On Windows the same
	// fence stands after a plain copy from the mapped view.
	std::atomic_thread_fence(std::memory_order_acquire);
	mark->magic = read_le32(bytes + qrm_mark_magic_at);
	mark->version = read_le32(bytes + qrm_mark_version_at);
	mark->contested = read_le32(bytes + qrm_mark_contested_at);
	mark->owner_pid = read_le32(bytes + qrm_mark_owner_pid_at);
	mark->begin = le64(bytes + qrm_mark_begin_at);
	mark->header = parse_frame_header(bytes + qrm_mark_header_at);
	mark->end = le64(bytes + qrm_mark_end_at);
	mark->owner_start = le64(bytes + qrm_mark_owner_start_at);
	mark->flags = read_le32(bytes + qrm_mark_flags_at);
	memcpy(mark->live, bytes + qrm_mark_live_at, sizeof(mark->live));
	return true;
}

mark_verdict judge_mark(const completion_mark *mark)
{
	if (mark->magic != qrm_mark_magic || mark->version != qrm_mark_version || mark->contested != 0 ||
	    mark->begin == 0)
		return MARK_UNUSABLE;
	return mark->begin == mark->end ? MARK_DONE : MARK_BUSY;
}

// Opens the companion with the section, and looks for it again now and then while there is
// none to go by: the publisher may create it after the section, or replace a stale one.
static void hold_companion(whole_frame_reader *w)
{
	if (w->companion_open)
		return;
	const whole_frame_clock::time_point now = w->now(w);
	if (w->companion_tried_once && now - w->companion_tried < companion_retry)
		return;
	w->companion_tried = now;
	w->companion_tried_once = true;
	char why[256];
	w->companion_open =
	    companion_view_open(&w->companion, completion_mark_size, why, sizeof(why)) == SECTION_OPENED;
}

// An owner that locks runs exactly while its lock is held, in whatever pid or time namespace
// either side lives. One that does not (an earlier version), or a kernel that cannot say, leaves
// its id and start time: an id alone is given to another process after a while.
static bool owner_runs(whole_frame_reader *w, const completion_mark &mark)
{
	bool held;
	if ((mark.flags & qrm_mark_flag_owner_locks) != 0 && companion_lock_held(&w->companion, &held))
		return held;
	return w->owner_is(mark.owner_pid, mark.owner_start);
}

// The name leads to another object than the one held: the publisher left this one for a new
// mark (someone removed or replaced it). Let go of it, to open the name again at once.
static bool mark_moved(whole_frame_reader *w)
{
	if (!w->companion_open || companion_still_named(&w->companion))
		return false;
	section_view_close(&w->companion);
	w->companion_open = false;
	w->companion_tried_once = false;
	return true;
}

// What the mark says now. A mark that is not worth holding is let go of, to be looked for again;
// at once when the publisher moved on to another object under the name.
static void look_at_mark(whole_frame_reader *w, mark_look *look)
{
	for (int opened = 0; opened < 2; opened++) {
		look->verdict = MARK_UNUSABLE;
		look->owner_running = false;
		hold_companion(w);
		if (!w->companion_open)
			return;
		// Failing, it shrank under the reader: nothing the publisher does.
		if (read_completion_mark(&w->companion, &look->mark)) {
			look->verdict = judge_mark(&look->mark);
			if (look->verdict != MARK_UNUSABLE) {
				look->owner_running = owner_runs(w, look->mark);
				return;
			}
		}
		if (mark_moved(w))
			continue;
		section_view_close(&w->companion);
		w->companion_open = false;
		return;
	}
}

static bool read_pixels(const section_view *section, const frame_header &header, void *pixels)
{
	return section_read(section, header_size, pixels, (size_t)header.stride * header.height);
}

enum copy_outcome {
	COPY_WHOLE,
	COPY_TORN,
	COPY_UNREADABLE,
	// The copy could not be verified before the caller's deadline.
	COPY_LATE,
};

// The copy of a frame that a finished mark of a running publisher names: whole when neither the
// header nor the mark's bytes 8..47 moved while it was made (no begin, no contest, no new owner).
static copy_outcome copy_proven(whole_frame_reader *w, const section_view *section, const frame_header &header,
				const completion_mark &mark, void *pixels)
{
	if (!read_pixels(section, header, pixels))
		return COPY_UNREADABLE;
	std::atomic_thread_fence(std::memory_order_acquire);
	frame_header after;
	if (!read_frame_header(section, &after))
		return COPY_UNREADABLE;
	mark_look again;
	look_at_mark(w, &again);
	if (same_header(after, header) && again.verdict == MARK_DONE &&
	    memcmp(again.mark.live, mark.live, sizeof(mark.live)) == 0)
		return COPY_WHOLE;
	return COPY_TORN;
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

// Without a mark that names the frame: wait about as long as the publisher's copy takes after
// the number appeared, copy, wait as long again, compare the copy with the section and read the
// header again. Neither wait is ever cut short to meet the deadline, which would let a stopped
// publisher's torn frame through sooner: a copy whose first wait does not end by the deadline is
// not begun, and one whose comparison does not fit is compared by a later call for the same frame
// into the same buffer.
static copy_outcome settle_and_verify(whole_frame_reader *w, const section_view *section, const frame_header &header,
				      void *pixels, whole_frame_clock::time_point deadline)
{
	const uint64_t bytes = (uint64_t)header.stride * header.height;
	whole_frame_clock::time_point copied;
	if (w->unverified && w->unverified_pixels == pixels && same_header(w->unverified_header, header)) {
		copied = w->unverified_copied;
	} else {
		w->unverified = false;
		const whole_frame_clock::time_point settled = w->number_seen + settle_time(w, bytes);
		// Only the wait before the copy has to end by the deadline. An estimate of the copy's own
		// time must not stop it: a copy slowed once (the reader lost its processor) would make
		// the estimate too long for every later deadline, and no copy would ever come to correct it.
		if (settled > deadline)
			return COPY_LATE;
		const whole_frame_clock::time_point now = w->now(w);
		if (now < settled)
			w->pause(w, settled - now);
		const whole_frame_clock::time_point copy_start = w->now(w);
		if (!read_pixels(section, header, pixels))
			return COPY_UNREADABLE;
		copied = w->now(w);
		if (bytes > 0)
			w->ns_per_byte =
			    (double)std::chrono::duration_cast<std::chrono::nanoseconds>(copied - copy_start).count() /
			    (double)bytes;
	}
	std::atomic_thread_fence(std::memory_order_acquire);
	// A publisher that lost its processor in the middle of the frame leaves it unchanged for a
	// while: the comparison comes a settling time after the copy, so that such a pause has to
	// outlast both.
	const whole_frame_clock::time_point compare_at = copied + settle_time(w, bytes);
	if (compare_at > deadline) {
		w->unverified = true;
		w->unverified_header = header;
		w->unverified_pixels = pixels;
		w->unverified_copied = copied;
		return COPY_LATE;
	}
	w->unverified = false;
	const whole_frame_clock::time_point now = w->now(w);
	if (now < compare_at)
		w->pause(w, compare_at - now);
	bool readable = true;
	const bool same_bytes = matches_section(w, section, static_cast<const uint8_t *>(pixels), bytes, &readable);
	frame_header after;
	if (!readable || !read_frame_header(section, &after))
		return COPY_UNREADABLE;
	if (same_bytes && same_header(after, header))
		return COPY_WHOLE;
	// The publisher was still at it: give the frame its settling time again from now.
	w->have_number = true;
	w->number = after.frame_number;
	w->number_seen = w->now(w);
	return COPY_TORN;
}

enum copy_route {
	// The mark names the section's frame and calls it unfinished.
	ROUTE_UNFINISHED,
	// A publication began between the look at the mark and the read of the header.
	ROUTE_AGAIN,
	ROUTE_PROVEN,
	ROUTE_SETTLE_AND_VERIFY,
};

static copy_route choose_route(whole_frame_reader *w, const mark_look &look, const frame_header &header)
{
	if (look.verdict == MARK_UNUSABLE)
		return ROUTE_SETTLE_AND_VERIFY;
	if (same_header(look.mark.header, header)) {
		// Unfinished whatever the state of its owner: a publisher that stopped or died in the
		// middle of the frame changes nothing between two reads, so no comparison would see it.
		// Not even a new mark under the name takes that evidence away.
		if (look.verdict == MARK_BUSY)
			return ROUTE_UNFINISHED;
		// A finished mark vouches only while its writer runs; a dead one's is just bytes. Its
		// writer may have moved on to a new mark under the name, which is looked at first.
		if (look.owner_running && look.mark.begin != w->distrusted_begin)
			return ROUTE_PROVEN;
		if (!look.owner_running && mark_moved(w))
			return ROUTE_AGAIN;
		return ROUTE_SETTLE_AND_VERIFY;
	}
	mark_look again;
	look_at_mark(w, &again);
	if (again.verdict != MARK_UNUSABLE && again.mark.begin != look.mark.begin)
		return ROUTE_AGAIN;
	// A mark left behind under another name stands still while the publisher writes the section
	// and a new mark: follow the name rather than distrust the publisher.
	if (mark_moved(w))
		return ROUTE_AGAIN;
	// The section moved past the frame the mark names while the mark stood still: someone
	// without marks writes the section.
	if (look.verdict == MARK_DONE)
		w->distrusted_begin = look.mark.begin;
	return ROUTE_SETTLE_AND_VERIFY;
}

region_state copy_whole_frame(whole_frame_reader *w, const section_view *section, frame_header *header, void *pixels,
			      size_t pixels_size, whole_frame_clock::time_point deadline, char *why, size_t why_size)
{
	bool copied = false;
	for (int attempt = 0;;) {
		// A writer that changes the frame under every copy must not hold the caller for long. The
		// first copy is made even at the deadline, so that a caller that allows no time still
		// gets a frame that is there.
		if (attempt >= copy_attempts || (copied && w->now(w) >= deadline)) {
			snprintf(why, why_size, "a writer changed the frame under every copy");
			return STATE_UNSETTLED;
		}
		mark_look look;
		look_at_mark(w, &look);

		const region_state state = read_settled_header(section, header, why, why_size);
		if (state != STATE_FRAME)
			return state;
		if ((uint64_t)header->stride * header->height > pixels_size)
			return STATE_TOO_SMALL;
		whole_frame_note_number(w, header->frame_number);

		copy_outcome outcome;
		switch (choose_route(w, look, *header)) {
		case ROUTE_UNFINISHED:
			if (!look.owner_running) {
				snprintf(why, why_size, "the publisher stopped in the middle of frame %u",
					 header->frame_number);
				return STATE_UNFINISHED;
			}
			{
				const whole_frame_clock::time_point now = w->now(w);
				if (now >= deadline) {
					snprintf(why, why_size, "the publisher is still writing frame %u",
						 header->frame_number);
					return STATE_UNFINISHED;
				}
				w->pause(w, deadline - now < mark_look_pause
						? deadline - now
						: whole_frame_clock::duration(mark_look_pause));
			}
			continue;
		case ROUTE_AGAIN:
			attempt++;
			continue;
		case ROUTE_PROVEN:
			copied = true;
			outcome = copy_proven(w, section, *header, look.mark, pixels);
			if (outcome == COPY_WHOLE)
				w->counts.proven++;
			break;
		case ROUTE_SETTLE_AND_VERIFY:
		default:
			copied = true;
			outcome = settle_and_verify(w, section, *header, pixels, deadline);
			if (outcome == COPY_WHOLE)
				w->counts.verified++;
			break;
		}
		if (outcome == COPY_LATE) {
			snprintf(why, why_size, "frame %u could not be verified before the time was up",
				 header->frame_number);
			return STATE_UNSETTLED;
		}
		if (outcome == COPY_WHOLE)
			return STATE_FRAME;
		if (outcome == COPY_UNREADABLE) {
			say_shrunk(section, why, why_size);
			return STATE_UNREADABLE;
		}
		w->counts.torn_rejected++;
		attempt++;
	}
}
