// A running OBS Studio as the installer sees it: a process named obs64.exe. It makes the file named
// by its one argument once it runs, so the test knows when to start the installer, then stays
// until its stdin ends, which is the test's cue that OBS has been closed.

#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: obs64.exe <file to make once running>\n");
		return 2;
	}
	HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (ready == INVALID_HANDLE_VALUE) {
		fprintf(stderr, "obs64.exe: cannot make %ls (error %lu)\n", argv[1], GetLastError());
		return 1;
	}
	CloseHandle(ready);

	HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
	char buffer[256];
	DWORD got;
	while (ReadFile(input, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
	}
	return 0;
}
