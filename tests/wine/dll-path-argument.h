#pragma once

#include <windows.h>

#include <stdio.h>
#include <string>

// Both Windows test programs take the DLL's path as the one argument GoogleTest leaves them,
// and need it as Windows' wide string. False, after saying why, when there is no usable path.
inline bool take_dll_path(int argc, char **argv, const char *program, std::wstring *path)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s [gtest options] <path of quorrimplus-framegrabber.dll>\n", program);
		return false;
	}
	wchar_t wide[MAX_PATH];
	if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, wide, MAX_PATH)) {
		fprintf(stderr, "bad path: %s\n", argv[1]);
		return false;
	}
	*path = wide;
	return true;
}
