#include "reader-process.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

bool sibling_path(const wchar_t *file_name, wchar_t *path, DWORD size)
{
	const DWORD length = GetModuleFileNameW(nullptr, path, size);
	if (length == 0 || length >= size)
		return false;
	wchar_t *slash = wcsrchr(path, L'\\');
	wchar_t *name = slash ? slash + 1 : path;
	// The terminator needs room too: 3 characters of folder and 5 of name need a size of 9.
	if ((size_t)(name - path) + wcslen(file_name) >= size)
		return false;
	wcscpy(name, file_name);
	return true;
}

bool start_reader(reader_process *reader, const wchar_t *exe_name)
{
	wchar_t path[MAX_PATH];
	if (!sibling_path(exe_name, path, MAX_PATH))
		return false;

	SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
	HANDLE stdin_read, stdin_write, stdout_read, stdout_write;
	if (!CreatePipe(&stdin_read, &stdin_write, &inheritable, 0))
		return false;
	if (!CreatePipe(&stdout_read, &stdout_write, &inheritable, 0)) {
		CloseHandle(stdin_read);
		CloseHandle(stdin_write);
		return false;
	}
	// Our own ends stay here, or the reader would never see the end of its input.
	SetHandleInformation(stdin_write, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(stdout_read, HANDLE_FLAG_INHERIT, 0);

	STARTUPINFOW startup = {};
	startup.cb = sizeof(startup);
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = stdin_read;
	startup.hStdOutput = stdout_write;
	startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION started = {};
	const BOOL ok = CreateProcessW(path, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
	// The child has its own copies. Were our stdout_write left open, a read for a dead reader's
	// answer would never end.
	CloseHandle(stdin_read);
	CloseHandle(stdout_write);
	if (!ok) {
		CloseHandle(stdin_write);
		CloseHandle(stdout_read);
		return false;
	}
	CloseHandle(started.hThread);
	reader->process = started.hProcess;
	reader->commands = stdin_write;
	reader->answers = stdout_read;
	return true;
}

std::string ask_reader(reader_process *reader, const char *format, ...)
{
	char command[256];
	va_list args;
	va_start(args, format);
	// One byte is kept back for the newline, which replaces the terminator: "wait 300" goes out as
	// 9 bytes.
	const int length = vsnprintf(command, sizeof(command) - 1, format, args);
	va_end(args);
	if (length < 0 || length >= (int)sizeof(command) - 1)
		return "command too long";
	command[length] = '\n';

	DWORD written = 0;
	if (!WriteFile(reader->commands, command, (DWORD)length + 1, &written, nullptr))
		return "the reader is gone";

	std::string answer;
	char c;
	DWORD got = 0;
	// Read byte by byte, so that nothing after the newline is taken from a later answer.
	while (ReadFile(reader->answers, &c, 1, &got, nullptr) && got == 1) {
		if (c == '\n')
			return answer;
		if (c != '\r')
			answer += c;
	}
	return "the reader is gone";
}

DWORD stop_reader(reader_process *reader)
{
	DWORD written = 0;
	WriteFile(reader->commands, "quit\n", 5, &written, nullptr);
	CloseHandle(reader->commands);
	if (WaitForSingleObject(reader->process, 10000) != WAIT_OBJECT_0)
		TerminateProcess(reader->process, 1000);
	DWORD code = 1001;
	GetExitCodeProcess(reader->process, &code);
	CloseHandle(reader->answers);
	CloseHandle(reader->process);
	return code;
}

program_run run_program(const wchar_t *exe, std::wstring command_line)
{
	program_run run = {1000, ""};
	SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
	HANDLE output_read, output_write;
	if (!CreatePipe(&output_read, &output_write, &inheritable, 0))
		return run;
	SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);

	STARTUPINFOW startup = {};
	startup.cb = sizeof(startup);
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	startup.hStdOutput = output_write;
	startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION started = {};
	const BOOL ok =
	    CreateProcessW(exe, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
	CloseHandle(output_write);
	if (!ok) {
		run.output = "CreateProcessW failed: " + std::to_string(GetLastError());
		CloseHandle(output_read);
		return run;
	}

	char buffer[256];
	DWORD got = 0;
	while (ReadFile(output_read, buffer, sizeof(buffer), &got, nullptr) && got > 0)
		run.output.append(buffer, got);
	if (WaitForSingleObject(started.hProcess, 10000) != WAIT_OBJECT_0)
		TerminateProcess(started.hProcess, 1001);
	GetExitCodeProcess(started.hProcess, &run.exit_code);
	CloseHandle(started.hProcess);
	CloseHandle(started.hThread);
	CloseHandle(output_read);
	for (size_t at; (at = run.output.find('\r')) != std::string::npos;)
		run.output.erase(at, 1);
	return run;
}
