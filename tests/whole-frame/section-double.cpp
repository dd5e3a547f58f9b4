/*
 * Serves the reader's open, read, lock and close calls from one process-wide set of images that a
 * test fills in and alters directly. Views point straight into those vectors rather than at
 * copies, so a change of bytes shows through an open view, while a reallocation leaves it
 * dangling.
 */
#include "section-double.h"

#include <string.h>

namespace section_double {

images &state()
{
	static images s;
	return s;
}

void replace_mark()
{
	std::vector<uint8_t> copy = state().mark;
	// Moving hands the old buffer itself to left_marks, so open views keep a valid base; the copy
	// sits at a new address, which is how companion_still_named tells the two apart.
	state().left_marks.push_back(std::move(state().mark));
	state().mark = std::move(copy);
}

section_view section_view_of_image()
{
	return {state().section.data(), state().section.size(), (intptr_t)SECTION};
}

} // namespace section_double

using section_double::state;

section_open_status section_view_open(section_view *view, char *, size_t)
{
	*view = section_double::section_view_of_image();
	return SECTION_OPENED;
}

section_open_status companion_view_open(section_view *view, uint64_t min_size, char *, size_t)
{
	*view = {nullptr, 0, -1};
	if (!state().mark_present)
		return SECTION_ABSENT;
	if (state().mark.size() < min_size)
		return SECTION_UNREADABLE;
	*view = {state().mark.data(), state().mark.size(), (intptr_t)section_double::MARK};
	return SECTION_OPENED;
}

void section_view_close(section_view *view)
{
	*view = {nullptr, 0, -1};
}

bool section_read(const section_view *view, uint64_t offset, void *to, size_t bytes)
{
	// Runs ahead of the memcpy, so bytes the hook changes are the ones this read returns.
	if (state().before_read)
		state().before_read((section_double::object)view->platform, offset, bytes);
	memcpy(to, view->base + offset, bytes);
	return true;
}

bool companion_lock_held(const section_view *, bool *held)
{
	state().lock_questions++;
	if (state().lock == section_double::images::LOCK_UNKNOWN)
		return false;
	*held = state().lock == section_double::images::LOCK_HELD;
	return true;
}

bool companion_still_named(const section_view *view)
{
	return state().mark_present && view->base == state().mark.data();
}
