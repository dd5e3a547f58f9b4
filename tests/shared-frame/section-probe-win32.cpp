/*
 * Does the probe's work with named file mappings: opening or creating passes the handle to
 * map_handle, which leaves handle and view in the probe, or closes the handle on failure. A name
 * lives as long as something holds its section, so the existence checks close at once the handle
 * they open.
 */
#include "section-probe.h"

#include <string.h>
#include <windows.h>

static const wchar_t section_name[] = L"qrm_grabber";

static bool map_handle(section_probe *probe, HANDLE section)
{
	// A length of 0 maps the whole section; its size then comes from VirtualQuery in whole pages,
	// so a 100-byte section counts as 4096 where pages are 4 KiB.
	void *view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	MEMORY_BASIC_INFORMATION info;
	if (!view || VirtualQuery(view, &info, sizeof(info)) != sizeof(info)) {
		if (view)
			UnmapViewOfFile(view);
		CloseHandle(section);
		return false;
	}
	*probe = {static_cast<uint8_t *>(view), info.RegionSize, reinterpret_cast<intptr_t>(section)};
	return true;
}

bool probe_create(section_probe *probe, uint32_t size, uint8_t fill, unsigned mode)
{
	(void)mode;
	*probe = {nullptr, 0, 0};
	HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, section_name);
	if (!section)
		return false;
	// Under a taken name CreateFileMappingW still succeeds, with a handle to the existing section;
	// the last error alone tells it from a fresh one.
	if (GetLastError() == ERROR_ALREADY_EXISTS) {
		CloseHandle(section);
		return false;
	}
	if (!map_handle(probe, section))
		return false;
	memset(probe->view, fill, size);
	return true;
}

bool probe_open(section_probe *probe)
{
	*probe = {nullptr, 0, 0};
	HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, section_name);
	return section && map_handle(probe, section);
}

void probe_release(section_probe *probe)
{
	if (!probe->view)
		return;
	UnmapViewOfFile(probe->view);
	CloseHandle(reinterpret_cast<HANDLE>(probe->handle));
	*probe = {nullptr, 0, 0};
}

bool section_exists()
{
	HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, section_name);
	if (!section)
		return GetLastError() != ERROR_FILE_NOT_FOUND;
	CloseHandle(section);
	return true;
}

void remove_section_name() {}

bool probe_open_mark(section_probe *probe)
{
	*probe = {nullptr, 0, 0};
	HANDLE mark = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"qrm_grabber.done");
	return mark && map_handle(probe, mark);
}

bool mark_exists()
{
	HANDLE mark = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber.done");
	if (!mark)
		return GetLastError() != ERROR_FILE_NOT_FOUND;
	CloseHandle(mark);
	return true;
}

void remove_mark_name() {}
