#include "qrm-wire-format.h"
#include "section-view.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

static section_open_status open_object(section_view *region, const wchar_t *name, const char *shown, uint64_t min_size,
				       char *why, size_t why_size)
{
	*region = {nullptr, 0, 0};

	HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
	if (!section) {
		const DWORD code = GetLastError();
		if (code == ERROR_FILE_NOT_FOUND) {
			snprintf(why, why_size, "no shared memory named %s", shown);
			return SECTION_ABSENT;
		}
		snprintf(why, why_size, "cannot open %s: error %lu", shown, (unsigned long)code);
		return SECTION_UNREADABLE;
	}

	// The whole section: a header may claim more than the publisher's own frame size.
	const void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
	if (!view) {
		snprintf(why, why_size, "cannot map %s: error %lu", shown, (unsigned long)GetLastError());
		CloseHandle(section);
		return SECTION_UNREADABLE;
	}

	// Windows tells the view's size only in whole pages; the pages beyond the section's own
	// size read as zeros, so this is the bound that keeps every read inside the view.
	MEMORY_BASIC_INFORMATION info;
	if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info) || info.RegionSize < min_size) {
		snprintf(why, why_size, "cannot measure %s, or it is too small: error %lu", shown,
			 (unsigned long)GetLastError());
		UnmapViewOfFile(view);
		CloseHandle(section);
		return SECTION_UNREADABLE;
	}

	region->base = static_cast<const uint8_t *>(view);
	region->size = info.RegionSize;
	region->platform = reinterpret_cast<intptr_t>(section);
	return SECTION_OPENED;
}

section_open_status section_view_open(section_view *region, char *why, size_t why_size)
{
	return open_object(region, QRM_SECTION_NAME_W, QRM_SECTION_NAME, 0, why, why_size);
}

section_open_status companion_view_open(section_view *region, uint64_t min_size, char *why, size_t why_size)
{
	return open_object(region, QRM_MARK_NAME_W, QRM_MARK_NAME, min_size, why, why_size);
}

void section_view_close(section_view *region)
{
	if (region->base)
		UnmapViewOfFile(region->base);
	if (region->platform)
		CloseHandle(reinterpret_cast<HANDLE>(region->platform));
	*region = {nullptr, 0, 0};
}

// Reads from the mapped view, not through a call: Windows cannot shrink a section under a view,
// so on Windows the copy cannot fault and stays a plain memcpy.
bool section_read(const section_view *view, uint64_t offset, void *to, size_t bytes)
{
	memcpy(to, view->base + offset, bytes);
	return true;
}

// No pid namespaces: the owner's id and creation time name it.
bool companion_lock_held(const section_view *, bool *)
{
	return false;
}

// A named mapping lives while anyone holds it, and its name cannot lead elsewhere meanwhile.
bool companion_still_named(const section_view *)
{
	return true;
}
