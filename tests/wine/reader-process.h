#pragma once

// The test host's side of a second process that looks at "qrm_grabber" on request:
// frame-reader.exe, or whole-frame-reader.exe, which reads through the reader library. Their
// commands are listed at the top of frame-reader.cpp and whole-frame-reader.cpp.

#include <windows.h>

#include <string>

struct reader_process {
	HANDLE process;
	HANDLE commands; // write end of the reader's stdin
	HANDLE answers;  // read end of the reader's stdout
};

// `file_name` in the directory of the running executable.
bool sibling_path(const wchar_t *file_name, wchar_t *path, DWORD size);

// Starts the reader `exe_name` from the directory of the running executable.
bool start_reader(reader_process *reader, const wchar_t *exe_name = L"frame-reader.exe");
// Sends one command and returns the reader's answer, "ok" when what it checked was so.
std::string ask_reader(reader_process *reader, const char *format, ...);
// Asks the reader to quit and returns its exit code; ends it after a few seconds without one.
DWORD stop_reader(reader_process *reader);

// A program run to its end, as a user runs it from a console.
struct program_run {
	DWORD exit_code;
	std::string output; // its standard output, with the C runtime's "\r\n" made "\n"
};
// Runs `exe` with `command_line` (its own name first); ended after 10 s, with exit code 1001.
program_run run_program(const wchar_t *exe, std::wstring command_line);
