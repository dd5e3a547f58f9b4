#pragma once

#include <stddef.h>

// Copies bytes out of a mapping that someone else may shrink at any moment. On Linux a read
// beyond the object's new end raises SIGBUS; here it ends the copy instead, and the result is
// false. Windows cannot shrink a section under its views: there it is a plain copy.
bool guarded_copy(void *to, const void *from, size_t bytes);
