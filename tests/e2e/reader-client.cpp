/*
 * Runs a reader program as a child process with its stdin and stdout on two pipes, and turns each
 * request into one command line and one answer. reader_start must succeed before any request,
 * requests go strictly one after another, and reader_stop ends the child and collects its exit
 * status. The region functions at the end need no process: they decode bytes already fetched.
 */
#include "reader-client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool reader_start(reader_client *reader, const char *path)
{
	int to_reader[2];
	int from_reader[2];
	// Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of
	// its own stdin, it would never see end of file. The copies made by dup2 lack the flag and
	// survive the exec.
	if (pipe2(to_reader, O_CLOEXEC) != 0)
		return false;
	if (pipe2(from_reader, O_CLOEXEC) != 0) {
		close(to_reader[0]);
		close(to_reader[1]);
		return false;
	}

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, to_reader[0], STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, from_reader[1], STDOUT_FILENO);

	char *argv[] = {const_cast<char *>(path), nullptr};
	const int spawned = posix_spawn(&reader->pid, path, &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	// The child has its own copies. If the write end of the answers stayed open here, fgets would
	// hang instead of reporting end of file when the reader dies.
	close(to_reader[0]);
	close(from_reader[1]);
	// posix_spawn returns the error number itself, and pid can't be relied on after a failure, so
	// it goes back to -1, the mark for no process.
	if (spawned != 0) {
		close(to_reader[1]);
		close(from_reader[0]);
		reader->pid = -1;
		return false;
	}

	reader->commands = fdopen(to_reader[1], "w");
	reader->answers = fdopen(from_reader[0], "r");
	return reader->commands && reader->answers;
}

bool reader_stop(reader_client *reader)
{
	if (reader->pid < 0)
		return false;
	if (reader->commands) {
		fputs("quit\n", reader->commands);
		fclose(reader->commands);
	}
	// Both pipes are closed before waiting, so a child still blocked on writing an answer fails
	// and ends rather than keeping waitpid waiting.
	if (reader->answers)
		fclose(reader->answers);

	int status = 0;
	const bool waited = waitpid(reader->pid, &status, 0) == reader->pid;
	reader->pid = -1;
	reader->commands = nullptr;
	reader->answers = nullptr;
	return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the answer line without its newline, or an empty string at end of file, which no caller
// accepts as success.
static std::string ask(reader_client *reader, const char *command, int slot)
{
	fprintf(reader->commands, "%s %d\n", command, slot);
	fflush(reader->commands);

	char line[128];
	if (!fgets(line, sizeof(line), reader->answers))
		return {};
	line[strcspn(line, "\n")] = '\0';
	return line;
}

bool reader_open(reader_client *reader, int slot, size_t *size)
{
	const std::string answer = ask(reader, "open", slot);
	return sscanf(answer.c_str(), "ok %zu", size) == 1;
}

bool reader_read(reader_client *reader, int slot, std::vector<uint8_t> *bytes)
{
	// A slot with nothing mapped answers "region 0", which gives an empty vector and true.
	size_t size = 0;
	if (sscanf(ask(reader, "read", slot).c_str(), "region %zu", &size) != 1)
		return false;
	bytes->resize(size);
	return fread(bytes->data(), 1, size, reader->answers) == size;
}

bool reader_close(reader_client *reader, int slot)
{
	return ask(reader, "close", slot) == "ok";
}

static uint32_t little_endian_at(const std::vector<uint8_t> &bytes, size_t offset)
{
	// Widened before the shift, as a byte of 0x80 or more moved up 24 bits would overflow int.
	return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 | (uint32_t)bytes[offset + 2] << 16 |
	       (uint32_t)bytes[offset + 3] << 24;
}

region_header region_header_of(const std::vector<uint8_t> &bytes)
{
	if (bytes.size() < 16)
		return {0, 0, 0, 0};
	return {little_endian_at(bytes, 0), little_endian_at(bytes, 4), little_endian_at(bytes, 8),
		little_endian_at(bytes, 12)};
}

uint32_t region_pixel(const std::vector<uint8_t> &bytes, uint32_t stride, uint32_t x, uint32_t y)
{
	// Pixel 2,1 at a stride of 640 starts at 16 + 640 + 8 = 664. The offset isn't checked, so x
	// and y must lie inside the block.
	return little_endian_at(bytes, 16 + (size_t)y * stride + (size_t)x * 4u);
}
