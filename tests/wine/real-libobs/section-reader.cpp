// The companion's side of the real-libobs tests, in a Wine process of its own. It reads
// "qrm_grabber" as Quorrim+ does (OpenFileMappingW by the name, MapViewOfFile) or through the
// reader library, on request: one command per line on stdin, one answer per line on stdout.
//
//   hold                 open the section by name and map all of it read-only, keeping it:
//                        "ok BYTES" (the view's size)
//   release              unmap and close it: "ok"
//   dump PATH            write what the held view shows now (header and pixels) to PATH: "ok"
//   open-dump PATH       the same through a view of its own, opened and closed for it: "ok"
//   absent               "ok" when no section of the name exists
//   occupy BYTES         create a section of the name of BYTES bytes, as another program could,
//                        and keep it: "ok"
//   vacate               close it again: "ok"
//   library-frame MS PATH
//                        qrm_reader_wait_frame for up to MS ms; the header and the pixels it
//                        handed out go to PATH: "frame N proven P verified V" (this call's
//                        share of the library's integrity counters), or the result and reason
//   library-whole COUNT  COUNT frames from qrm_reader_wait_frame of a counter source (each row's
//                        first pixel carries its draw): "frames F torn T proven P verified V"
//   library-close        let the library's reader go (and with it the section), take a new one: "ok"
//   quit                 end, with exit code 0
//
// End of input ends it too, so a reader whose host died does not stay behind.

#include <qrm_reader.h>

#include "section-absent.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <vector>

static HANDLE section;
static const uint8_t *view;
static SIZE_T view_bytes;

static bool write_file(const char *path, const void *bytes, size_t count)
{
	FILE *file = fopen(path, "wb");
	if (!file)
		return false;
	const bool written = fwrite(bytes, 1, count, file) == count;
	return fclose(file) == 0 && written;
}

static bool map_section(HANDLE *handle, const uint8_t **mapped, SIZE_T *bytes, char *answer, size_t size)
{
	*handle = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber");
	if (!*handle) {
		snprintf(answer, size, "OpenFileMappingW failed: %lu", GetLastError());
		return false;
	}
	*mapped = static_cast<const uint8_t *>(MapViewOfFile(*handle, FILE_MAP_READ, 0, 0, 0));
	if (!*mapped) {
		snprintf(answer, size, "MapViewOfFile failed: %lu", GetLastError());
		CloseHandle(*handle);
		*handle = nullptr;
		return false;
	}
	MEMORY_BASIC_INFORMATION info;
	VirtualQuery(*mapped, &info, sizeof(info));
	*bytes = info.RegionSize;
	return true;
}

static void hold(char *answer, size_t size)
{
	if (view) {
		snprintf(answer, size, "already holding the section");
		return;
	}
	if (map_section(&section, &view, &view_bytes, answer, size))
		snprintf(answer, size, "ok %zu", (size_t)view_bytes);
}

static void release(char *answer, size_t size)
{
	if (view)
		UnmapViewOfFile(view);
	if (section)
		CloseHandle(section);
	view = nullptr;
	section = nullptr;
	snprintf(answer, size, "ok");
}

static void dump(const char *path, char *answer, size_t size)
{
	if (!view)
		snprintf(answer, size, "not holding the section");
	else if (!write_file(path, view, view_bytes))
		snprintf(answer, size, "could not write %s", path);
	else
		snprintf(answer, size, "ok");
}

static void open_dump(const char *path, char *answer, size_t size)
{
	HANDLE handle;
	const uint8_t *mapped;
	SIZE_T bytes;
	if (!map_section(&handle, &mapped, &bytes, answer, size))
		return;
	if (write_file(path, mapped, bytes))
		snprintf(answer, size, "ok");
	else
		snprintf(answer, size, "could not write %s", path);
	UnmapViewOfFile(mapped);
	CloseHandle(handle);
}

static HANDLE occupied;

static void occupy(unsigned bytes, char *answer, size_t size)
{
	occupied = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, L"qrm_grabber");
	if (!occupied)
		snprintf(answer, size, "CreateFileMappingW failed: %lu", GetLastError());
	else if (GetLastError() == ERROR_ALREADY_EXISTS)
		snprintf(answer, size, "the section existed already");
	else
		snprintf(answer, size, "ok");
}

static void vacate(char *answer, size_t size)
{
	if (occupied)
		CloseHandle(occupied);
	occupied = nullptr;
	snprintf(answer, size, "ok");
}

static std::vector<uint8_t> frame;

static int wait_frame(qrm_reader *reader, uint32_t timeout_ms, qrm_frame_header *header)
{
	int result = qrm_reader_wait_frame(reader, timeout_ms, frame.data(), frame.size(), header);
	if (result == QRM_READER_BUFFER_TOO_SMALL) {
		frame.resize((size_t)header->stride * header->height);
		result = qrm_reader_wait_frame(reader, timeout_ms, frame.data(), frame.size(), header);
	}
	return result;
}

static void library_frame(qrm_reader *reader, uint32_t timeout_ms, const char *path, char *answer, size_t size)
{
	qrm_reader_integrity before = {}, after = {};
	qrm_reader_get_integrity(reader, &before);
	qrm_frame_header header;
	const int result = wait_frame(reader, timeout_ms, &header);
	qrm_reader_get_integrity(reader, &after);
	if (result != QRM_READER_FRAME) {
		snprintf(answer, size, "%s: %s", qrm_reader_result_name(result), qrm_reader_reason(reader));
		return;
	}
	std::vector<uint8_t> bytes(16 + (size_t)header.stride * header.height);
	memcpy(bytes.data(), &header, 16);
	memcpy(bytes.data() + 16, frame.data(), bytes.size() - 16);
	if (!write_file(path, bytes.data(), bytes.size())) {
		snprintf(answer, size, "could not write %s", path);
		return;
	}
	snprintf(answer, size, "frame %u proven %llu verified %llu", header.frame_number,
		 (unsigned long long)(after.frames_proven - before.frames_proven),
		 (unsigned long long)(after.frames_verified - before.frames_verified));
}

// Every row's first pixel is the draw the row came from: one value in all rows, or a mixture.
static bool whole(const qrm_frame_header &header)
{
	for (uint32_t y = 1; y < header.height; y++)
		if (memcmp(frame.data() + (size_t)y * header.stride, frame.data(), 4) != 0)
			return false;
	return true;
}

static void library_whole(qrm_reader *reader, unsigned count, char *answer, size_t size)
{
	qrm_reader_integrity before = {}, after = {};
	qrm_reader_get_integrity(reader, &before);
	unsigned frames = 0, torn = 0;
	while (frames < count) {
		qrm_frame_header header;
		const int result = wait_frame(reader, 10000, &header);
		if (result != QRM_READER_FRAME) {
			snprintf(answer, size, "after %u frames, %s: %s", frames, qrm_reader_result_name(result),
				 qrm_reader_reason(reader));
			return;
		}
		frames++;
		torn += !whole(header);
	}
	qrm_reader_get_integrity(reader, &after);
	snprintf(answer, size, "frames %u torn %u proven %llu verified %llu", frames, torn,
		 (unsigned long long)(after.frames_proven - before.frames_proven),
		 (unsigned long long)(after.frames_verified - before.frames_verified));
}

int main(void)
{
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	char line[1024];
	while (fgets(line, sizeof(line), stdin)) {
		char answer[1024];
		char path[MAX_PATH];
		unsigned value;
		line[strcspn(line, "\r\n")] = '\0';
		if (strcmp(line, "quit") == 0)
			break;
		if (strcmp(line, "hold") == 0)
			hold(answer, sizeof(answer));
		else if (strcmp(line, "release") == 0)
			release(answer, sizeof(answer));
		else if (sscanf(line, "dump %259s", path) == 1)
			dump(path, answer, sizeof(answer));
		else if (sscanf(line, "open-dump %259s", path) == 1)
			open_dump(path, answer, sizeof(answer));
		else if (strcmp(line, "absent") == 0)
			answer_section_absent(answer, sizeof(answer));
		else if (sscanf(line, "occupy %u", &value) == 1)
			occupy(value, answer, sizeof(answer));
		else if (strcmp(line, "vacate") == 0)
			vacate(answer, sizeof(answer));
		else if (sscanf(line, "library-frame %u %259s", &value, path) == 2)
			library_frame(reader, value, path, answer, sizeof(answer));
		else if (strcmp(line, "library-close") == 0) {
			qrm_reader_destroy(reader);
			reader = qrm_reader_create(0);
			snprintf(answer, sizeof(answer), reader ? "ok" : "out of memory");
		} else if (sscanf(line, "library-whole %u", &value) == 1)
			library_whole(reader, value, answer, sizeof(answer));
		else
			snprintf(answer, sizeof(answer), "unknown command: %s", line);
		printf("%s\n", answer);
		fflush(stdout);
	}
	release(line, sizeof(line));
	if (reader)
		qrm_reader_destroy(reader);
	return 0;
}
