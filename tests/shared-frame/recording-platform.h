#pragma once

// Puts a recording layer in front of the platform's own shared-memory calls: every call is
// recorded and passed on, unless the test asked for it to fail.

#include <functional>
#include <stdint.h>
#include <string>
#include <vector>

namespace recording_platform {

// Points the publisher at the recording layer, with no failures.
void install();
// Points the publisher back at the platform's own layer.
void uninstall();

// From now on `op` ("create_or_open", "map", "close", "write", "open_mark", "write_mark" or "lock_mark") fails and the
// last error reads `code`. A failing close still lets the section go, as a failed CloseHandle forgets the handle.
void fail(const char *op, unsigned long code);
// Every call succeeds again, as far as the platform lets it.
void stop_failing();

// Runs before every write into the mark is passed on: another process acting at exactly that
// point. Empty: nothing runs. Cleared by install().
void before_write_mark(std::function<void(uint32_t offset, uint32_t count)> hook);

// "create_or_open <size>", "map <size>", "flush <bytes>", "unmap", "close", "last_error".
const std::vector<std::string> &calls();
void clear_calls();
// Every write into the section and the mark, in order, as "section OFFSET+COUNT" or
// "mark OFFSET+COUNT"; cleared with the calls.
const std::vector<std::string> &writes();

// The handle that the last successful create_or_open gave, and the handles passed to close.
void *last_created();
const std::vector<void *> &closed();

} // namespace recording_platform
