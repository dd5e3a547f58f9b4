#pragma once

// A process told apart from any later one that is given the same id: its id and its start time.
// Inline, so that the plug-in and the reader library, and a test that links both, each carry it
// without a second definition.
//
// qrm_process_alive(pid): whether a process of that id runs, as far as this process can tell; 0
// is never one.
// qrm_process_start_time(pid): when it started, in the platform's own units; 0 when that cannot
// be told (no such process, or not allowed to ask).
// qrm_process_is(pid, start): whether `pid` still names the process that started at `start`. A
// start of 0 (a mark of an earlier version) is judged by the id alone.

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>

inline bool qrm_process_alive(uint32_t pid)
{
	if (pid == 0)
		return false;
	HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	if (!process)
		// Denied: it exists, run by someone else.
		return GetLastError() == ERROR_ACCESS_DENIED;
	const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
	CloseHandle(process);
	return running;
}

inline uint64_t qrm_process_start_time(uint32_t pid)
{
	if (pid == 0)
		return 0;
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	if (!process)
		return 0;
	FILETIME created, exited, kernel, user;
	const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
	CloseHandle(process);
	if (!known)
		return 0;
	return (uint64_t)created.dwHighDateTime << 32 | created.dwLowDateTime;
}

inline bool qrm_process_is(uint32_t pid, uint64_t start)
{
	if (!qrm_process_alive(pid))
		return false;
	return start == 0 || qrm_process_start_time(pid) == start;
}

#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

inline bool qrm_process_alive(uint32_t pid)
{
	// 0 or a negative pid would name a process group. EPERM: it exists, run by another user.
	if (pid == 0 || pid > (uint32_t)INT32_MAX)
		return false;
	return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

// The state letter (field 3) and the start time (field 22) of /proc/PID/stat; false when it
// cannot be read.
inline bool qrm_process_stat(uint32_t pid, char *state, uint64_t *start)
{
	if (pid == 0 || pid > (uint32_t)INT32_MAX)
		return false;
	char path[32];
	snprintf(path, sizeof(path), "/proc/%u/stat", (unsigned)pid);
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char stat[1024];
	const ssize_t got = read(fd, stat, sizeof(stat) - 1);
	close(fd);
	if (got <= 0)
		return false;
	stat[got] = '\0';
	// The command name in parentheses may hold spaces and parentheses itself: the fields after
	// it start behind the last ')', with the state first and the start time 19 fields later.
	const char *field = strrchr(stat, ')');
	if (!field || field[1] != ' ' || !field[2])
		return false;
	*state = field[2];
	field++;
	for (int skip = 0; skip < 19; skip++) {
		field = strchr(field + 1, ' ');
		if (!field)
			return false;
	}
	char *end;
	*start = strtoull(field + 1, &end, 10);
	return end != field + 1;
}

inline uint64_t qrm_process_start_time(uint32_t pid)
{
	char state;
	uint64_t start;
	return qrm_process_stat(pid, &state, &start) ? start : 0;
}

inline bool qrm_process_is(uint32_t pid, uint64_t start)
{
	if (!qrm_process_alive(pid))
		return false;
	// A process killed but not yet reaped by its parent still answers kill() and keeps its
	// /proc entry: it will never write again.
	char state;
	uint64_t started;
	if (!qrm_process_stat(pid, &state, &started))
		return start == 0;
	if (state == 'Z' || state == 'X')
		return false;
	return start == 0 || started == start;
}
#endif
