#pragma once

// An in-memory "qrm_grabber" section with Windows semantics, put in place of the platform layer:
// an existing section is handed back at the size it has, mapping more than it holds fails, and
// the section lives while a handle, a view or a reader holds it.

#include <climits>
#include <stdint.h>
#include <string>
#include <vector>

namespace shm_double {

constexpr unsigned long map_error_code = 8;    // ERROR_NOT_ENOUGH_MEMORY
constexpr unsigned long close_error_code = 6;  // ERROR_INVALID_HANDLE
constexpr unsigned long create_error_code = 5; // ERROR_ACCESS_DENIED

// Points the publisher at the double, with no section and no failures; uninstall restores the
// platform's own layer.
void install();
void uninstall();

// Makes `op` ("create_or_open", "map", "close" or "open_mark") fail for its calls [from, from + count).
void fail(const char *op, unsigned from = 0, unsigned count = UINT_MAX);

// A reader in another process that keeps the section alive.
void hold_as_reader(bool hold);

bool exists();
const std::vector<uint8_t> &bytes();
std::vector<std::string> calls();
int open_handles();
int mapped_views();
uint32_t last_requested_size();
// The completion mark beside the section: its bytes while a handle holds it, else empty.
const std::vector<uint8_t> &mark_bytes();
int open_mark_handles();
// The bytes the publisher flushed last, as they stood at the flush.
std::vector<uint8_t> last_flushed();

} // namespace shm_double
