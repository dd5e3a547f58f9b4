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

static unsigned long system_message(unsigned long code, unsigned long language, wchar_t *text, unsigned long size)
{
	return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code,
			      (DWORD)language, text, (DWORD)size, nullptr);
}

unsigned long (*shm_system_message)(unsigned long code, unsigned long language, wchar_t *text,
				    unsigned long size) = system_message;

// The log is English and UTF-8: English where the system has its texts, else the system's language;
// never the ANSI code page, whose bytes (CP1251 on a Russian system) are no UTF-8.
void shm_error_text(unsigned long code, char *text, size_t size)
{
	if (size == 0)
		return;
	wchar_t wide[512];
	unsigned long length = shm_system_message(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), wide, 512);
	if (length == 0 || length >= 512)
		length = shm_system_message(code, 0, wide, 512);
	if (length >= 512)
		length = 0;
	// The system's texts end in a full stop and a line break, which the log line does not want.
	while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' ' ||
			      wide[length - 1] == L'.'))
		length--;
	// Three bytes at most for each UTF-16 unit; a pair of them is one four-byte character.
	char utf8[512 * 3];
	const int bytes =
	    length ? WideCharToMultiByte(CP_UTF8, 0, wide, (int)length, utf8, (int)sizeof(utf8), nullptr, nullptr) : 0;
	if (bytes <= 0) {
		snprintf(text, size, "error %lu", code);
		return;
	}
	// Cut, when it must be, before a character, never inside one.
	size_t kept = (size_t)bytes < size ? (size_t)bytes : size - 1;
	while (kept > 0 && kept < (size_t)bytes && ((unsigned char)utf8[kept] & 0xC0) == 0x80)
		kept--;
	memcpy(text, utf8, kept);
	text[kept] = '\0';
}
