#include "png-output.h"

#include <climits>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
// Its file writer is not used: see save_png.
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

bool png_fits(uint32_t width, uint32_t height)
{
	return width > 0 && height > 0 && ((uint64_t)width * 4u + 1u) * height <= (uint64_t)INT_MAX;
}

static void append_bytes(void *context, void *data, int size)
{
	auto *png = static_cast<std::vector<uint8_t> *>(context);
	const uint8_t *bytes = static_cast<const uint8_t *>(data);
	png->insert(png->end(), bytes, bytes + size);
}

static FILE *open_for_writing(const char *path)
{
#ifdef _WIN32
	// The path is UTF-8; the narrow fopen would take it in the ANSI code page.
	const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
	if (chars <= 0) {
		errno = EINVAL;
		return nullptr;
	}
	std::vector<wchar_t> wide_path(chars);
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide_path.data(), chars);
	return _wfopen(wide_path.data(), L"wb");
#else
	return fopen(path, "wb");
#endif
}

static void remove_file(const char *path)
{
#ifdef _WIN32
	const int chars = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
	std::vector<wchar_t> wide_path(chars > 0 ? chars : 1, L'\0');
	if (chars > 0 && MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path.data(), chars) > 0)
		_wremove(wide_path.data());
#else
	unlink(path);
#endif
}

// Whether `path` still names the file that `written` describes: a partial PNG is removed, but
// never a device such as /dev/full, nor a file that someone put under the name meanwhile.
static bool still_our_regular_file(const char *path, const struct stat &written)
{
	if (!S_ISREG(written.st_mode))
		return false;
#ifdef _WIN32
	(void)path;
	return true;
#else
	struct stat now;
	return stat(path, &now) == 0 && now.st_dev == written.st_dev && now.st_ino == written.st_ino;
#endif
}

bool save_png(const char *path, uint32_t width, uint32_t height, const uint8_t *bgra)
{
	// Past that size stb's int arithmetic wraps and it writes beyond a short allocation.
	if (!png_fits(width, height)) {
		errno = EFBIG;
		return false;
	}

	const size_t bytes = (size_t)width * height * 4u;
	std::vector<uint8_t> rgba(bgra, bgra + bytes);
	for (size_t i = 0; i < bytes; i += 4) {
		rgba[i] = bgra[i + 2];
		rgba[i + 2] = bgra[i];
	}
	// Encoded in memory and written here: stb's own file writer ignores what fwrite and fclose
	// return, and so reports a full disk as success.
	std::vector<uint8_t> png;
	if (!stbi_write_png_to_func(append_bytes, &png, (int)width, (int)height, 4, rgba.data(), (int)(width * 4u))) {
		errno = ENOMEM;
		return false;
	}

	FILE *file = open_for_writing(path);
	if (!file)
		return false;
	struct stat written = {};
	const bool known = fstat(fileno(file), &written) == 0;
	bool ok = fwrite(png.data(), 1, png.size(), file) == png.size();
	int error = errno;
	// fclose flushes what fwrite buffered: on a full disk that is where the failure shows.
	if (fclose(file) != 0 && ok) {
		ok = false;
		error = errno;
	}
	if (!ok) {
		if (known && still_our_regular_file(path, written))
			remove_file(path);
		errno = error;
	}
	return ok;
}
