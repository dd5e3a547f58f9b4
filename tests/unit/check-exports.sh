#!/bin/sh
# The module's dynamic symbol table must offer OBS exactly its three entry points: every other
# function stays hidden, so that nothing of ours can clash with another module's.
set -eu
module="$1"
expected="obs_module_load
obs_module_set_pointer
obs_module_ver"
actual=$(nm -D --defined-only --format=posix "$module" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $1 }' | sort)
if [ "$actual" != "$expected" ]; then
	echo "exported functions of $module:" >&2
	echo "$actual" >&2
	echo "expected:" >&2
	echo "$expected" >&2
	exit 1
fi
# Nothing else of note may be exported either (data objects), beyond the linker's own markers.
others=$(nm -D --defined-only --format=posix "$module" | awk '$2 != "T" { print $1 }' | grep -v -E '^(_edata|_end|__bss_start)$' || true)
if [ -n "$others" ]; then
	echo "unexpected exported symbols of $module:" >&2
	echo "$others" >&2
	exit 1
fi
