#include "shm-platform.h"

#include <windows.h>

static void *win32_create_or_open(uint32_t size)
{
	// An existing section of the name is handed back at the size it has.
	return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, L"qrm_grabber");
}

static uint8_t *win32_map(void *section, uint32_t size)
{
	return static_cast<uint8_t *>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size));
}

static void win32_flush(uint8_t *view, uint32_t bytes)
{
	FlushViewOfFile(view, bytes);
}

static void win32_unmap(void *section, uint8_t *view)
{
	(void)section;
	UnmapViewOfFile(view);
}

static bool win32_close(void *section)
{
	return CloseHandle(section) != 0;
}

static unsigned long win32_last_error(void)
{
	return GetLastError();
}

const shm_platform_ops shm_platform_native = {
    win32_create_or_open, win32_map, win32_flush, win32_unmap, win32_close, win32_last_error,
};

const shm_platform_ops *shm_platform = &shm_platform_native;
