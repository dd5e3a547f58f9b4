#include "shm-platform.h"

#include "process-identity.h"
#include "qrm-wire-format.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

// A Windows section cannot shrink under a view, so the publisher's reads and writes are plain
// copies into its views here.

static void *win32_create_or_open(shm_object_slot *, uint32_t size)
{
	// An existing section of the name is handed back at the size it has.
	return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, QRM_SECTION_NAME_W);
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

static bool win32_write(void *, uint8_t *view, uint32_t offset, const void *bytes, uint32_t count)
{
	memcpy(view + offset, bytes, count);
	return true;
}

static bool win32_read(void *, uint8_t *view, uint32_t offset, void *bytes, uint32_t count)
{
	memcpy(bytes, view + offset, count);
	return true;
}

static bool win32_still_named(void *)
{
	// A section's name lives exactly as long as some handle or view of it.
	return true;
}

// Lives in the caller's slot.
struct win32_mark {
	HANDLE handle;
	uint8_t *view;
};
static_assert(sizeof(win32_mark) <= sizeof(shm_object_slot));
static_assert(alignof(win32_mark) <= alignof(shm_object_slot));

static void *win32_open_mark(shm_object_slot *slot, uint32_t size)
{
	HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, QRM_MARK_NAME_W);
	if (!handle)
		return nullptr;
	auto *view = static_cast<uint8_t *>(MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, size));
	if (!view) {
		const DWORD error = GetLastError();
		CloseHandle(handle);
		SetLastError(error);
		return nullptr;
	}
	auto *mark = reinterpret_cast<win32_mark *>(slot);
	mark->handle = handle;
	mark->view = view;
	return mark;
}

static bool win32_write_mark(void *handle, uint32_t offset, const void *bytes, uint32_t count)
{
	memcpy(static_cast<win32_mark *>(handle)->view + offset, bytes, count);
	return true;
}

static bool win32_read_mark(void *handle, uint32_t offset, void *bytes, uint32_t count)
{
	memcpy(bytes, static_cast<win32_mark *>(handle)->view + offset, count);
	return true;
}

static void win32_close_mark(void *handle)
{
	auto *mark = static_cast<win32_mark *>(handle);
	UnmapViewOfFile(mark->view);
	CloseHandle(mark->handle);
	*mark = {nullptr, nullptr};
}

// No pid namespaces here, and a process id with its creation time already names one process.
static shm_mark_lock win32_lock_mark(void *)
{
	return SHM_MARK_LOCK_UNAVAILABLE;
}

static uint32_t win32_process_id(void)
{
	return (uint32_t)GetCurrentProcessId();
}

const shm_platform_ops shm_platform_native = {
    win32_create_or_open,   win32_map,       win32_flush,      win32_unmap,       win32_close,
    win32_last_error,       win32_write,     win32_read,       win32_still_named, win32_open_mark,
    win32_write_mark,       win32_read_mark, win32_close_mark, win32_lock_mark,   win32_process_id,
    qrm_process_start_time, qrm_process_is,
};

const shm_platform_ops *shm_platform = &shm_platform_native;

const char shm_section_display_name[] = QRM_SECTION_NAME;

void shm_error_text(unsigned long code, char *text, size_t size)
{
	DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code,
				      0, text, (DWORD)size, nullptr);
	if (length == 0) {
		snprintf(text, size, "error %lu", code);
		return;
	}
	// The system's texts end in a full stop and a line break, which the log line does not want.
	while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
			      text[length - 1] == '.'))
		text[--length] = '\0';
}
