// libFuzzer entry: the whole-frame copy against a completion mark from anyone, over a section
// image that nothing writes meanwhile. Whatever the mark says, the copy is the frame exactly and
// counts once; it counts as proven only for a finished mark that names the frame copied. The one
// exception is a mark that calls that very frame unfinished: then nothing is handed out.
//
// Input: the companion's bytes (the first 64, or fewer: a companion too small), then the
// section's bytes.

#include "frame-header.h"
#include "section-view.h"
#include "whole-frame.h"

#include <memory>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// The first byte tells how much of the rest is the companion, so that short ones occur too.
	const size_t companion_bytes = data[0] < completion_mark_size ? data[0] : completion_mark_size;
	data++;
	size--;
	if (size < companion_bytes)
		return 0;
	std::vector<uint8_t> companion(data, data + companion_bytes);
	std::vector<uint8_t> image(data + companion_bytes, data + size);
	const section_view section = {image.empty() ? nullptr : image.data(), image.size(), -1};

	frame_header header;
	char why[256];
	if (!read_frame_header(&section, &header))
		abort();
	if (classify_header(&header, section.size, why, sizeof(why)) != STATE_FRAME)
		return 0;
	const uint64_t bytes = (uint64_t)header.stride * header.height;

	// The reader's state with the companion held as if just opened, and no time spent waiting:
	// here nothing is being written, so waiting would only slow the fuzzer down. The clock stands
	// still, so the deadline of "now" leaves room for every step that takes no time.
	auto w = std::make_unique<whole_frame_reader>();
	whole_frame_init(w.get());
	w->settle_floor = std::chrono::microseconds(0);
	w->now = [](whole_frame_reader *) { return whole_frame_clock::time_point{}; };
	w->pause = [](whole_frame_reader *, whole_frame_clock::duration) {};
	w->companion = {companion.empty() ? nullptr : companion.data(), companion.size(), -1};
	w->companion_open = !companion.empty();
	// Not looked for again under the real name within this input.
	w->companion_tried = whole_frame_clock::time_point{};
	w->companion_tried_once = true;

	std::vector<uint8_t> pixels(bytes);
	frame_header copied;
	completion_mark found;
	const section_view held_now = {companion.empty() ? nullptr : companion.data(), companion.size(), -1};
	const bool unfinished = read_completion_mark(&held_now, &found) && judge_mark(&found) == MARK_BUSY &&
				memcmp(&found.header, &header, sizeof(header)) == 0;
	const region_state state = copy_whole_frame(w.get(), &section, &copied, pixels.data(), pixels.size(),
						    whole_frame_clock::time_point{}, why, sizeof(why));
	if (unfinished) {
		if (state != STATE_UNFINISHED || w->counts.proven + w->counts.verified != 0)
			abort();
		return 0;
	}
	if (state != STATE_FRAME)
		abort();
	if (memcmp(&copied, &header, sizeof(header)) != 0 || memcmp(pixels.data(), image.data() + 16, bytes) != 0)
		abort();
	if (w->counts.proven + w->counts.verified != 1 || w->counts.torn_rejected != 0)
		abort();
	if (w->counts.proven) {
		completion_mark mark;
		const section_view held = {companion.data(), companion.size(), -1};
		if (!read_completion_mark(&held, &mark) || mark.begin == 0 || mark.begin != mark.end ||
		    memcmp(&mark.header, &header, sizeof(header)) != 0)
			abort();
	}
	return 0;
}
