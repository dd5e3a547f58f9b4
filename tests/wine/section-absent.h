#pragma once

// The answer both section readers of the Wine tests give to "absent": "ok" when no section named
// "qrm_grabber" exists, or what they found instead.

#include <windows.h>

#include <stdio.h>

inline void answer_section_absent(char *answer, size_t size)
{
	HANDLE found = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber");
	if (found) {
		CloseHandle(found);
		snprintf(answer, size, "the section still exists");
	} else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
		snprintf(answer, size, "OpenFileMappingW failed with %lu instead of ERROR_FILE_NOT_FOUND",
			 GetLastError());
	} else {
		snprintf(answer, size, "ok");
	}
}
