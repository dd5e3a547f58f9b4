#include "section-view.h"

#include <stdio.h>
#include <windows.h>

section_open_status section_view_open(section_view *region, char *why, size_t why_size)
{
	*region = {nullptr, 0, 0};

	HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber");
	if (!section) {
		const DWORD code = GetLastError();
		if (code == ERROR_FILE_NOT_FOUND) {
			snprintf(why, why_size, "no shared memory named qrm_grabber");
			return SECTION_ABSENT;
		}
		snprintf(why, why_size, "cannot open qrm_grabber: error %lu", (unsigned long)code);
		return SECTION_UNREADABLE;
	}

	// The whole section: a header may claim more than the publisher's own frame size.
	const void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
	if (!view) {
		snprintf(why, why_size, "cannot map qrm_grabber: error %lu", (unsigned long)GetLastError());
		CloseHandle(section);
		return SECTION_UNREADABLE;
	}

	// Windows tells the view's size only in whole pages; the pages beyond the section's own
	// size read as zeros, so this is the bound that keeps every read inside the view.
	MEMORY_BASIC_INFORMATION info;
	if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info)) {
		snprintf(why, why_size, "cannot measure qrm_grabber: error %lu", (unsigned long)GetLastError());
		UnmapViewOfFile(view);
		CloseHandle(section);
		return SECTION_UNREADABLE;
	}

	region->base = static_cast<const uint8_t *>(view);
	region->size = info.RegionSize;
	region->platform = reinterpret_cast<intptr_t>(section);
	return SECTION_OPENED;
}

void section_view_close(section_view *region)
{
	if (region->base)
		UnmapViewOfFile(region->base);
	if (region->platform)
		CloseHandle(reinterpret_cast<HANDLE>(region->platform));
	*region = {nullptr, 0, 0};
}
