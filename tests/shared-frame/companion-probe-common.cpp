/*
 * Builds the 64 bytes of a completion mark by hand and puts them under its name, for tests that
 * need one without a publisher. Create and release come in pairs, as the object outlasts the
 * create call.
 */
#include "companion-probe.h"

#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

std::vector<uint8_t> companion_probe_mark(const uint32_t (&header)[4], uint32_t magic)
{
#ifdef _WIN32
	const uint32_t pid = GetCurrentProcessId();
#else
	const uint32_t pid = (uint32_t)getpid();
#endif
	// magic, version, contested, owner, begin (2 words), the header, end (2 words).
	const uint32_t words[] = {magic, 1, 0, pid, 1, 0x51, header[0], header[1], header[2], header[3], 1, 0x51};
	std::vector<uint8_t> bytes(64, 0);
	// Each word goes out low byte first: the 0x51 of begin, word 5, lands at offset 20 as 51 00 00
	// 00.
	for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++)
		for (int b = 0; b < 4; b++)
			bytes[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
	return bytes;
}

#ifdef _WIN32
// Stays open after create returns, since Windows drops a section with its last handle or view.
static HANDLE held;

bool companion_probe_create(const std::vector<uint8_t> &bytes)
{
	held = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, L"qrm_grabber.done");
	void *view = held ? MapViewOfFile(held, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
	if (!view)
		return false;
	memcpy(view, bytes.data(), bytes.size());
	UnmapViewOfFile(view);
	return true;
}

void companion_probe_release()
{
	if (held)
		CloseHandle(held);
	held = nullptr;
}
#else
#include <fcntl.h>
#include <sys/mman.h>

bool companion_probe_create(const std::vector<uint8_t> &bytes)
{
	// Clears a leftover name, on which O_EXCL would fail.
	shm_unlink("/qrm_grabber.done");
	const int fd = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL, 0600);
	const bool made = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
	if (fd >= 0)
		close(fd);
	return made;
}

void companion_probe_release()
{
	shm_unlink("/qrm_grabber.done");
}
#endif
