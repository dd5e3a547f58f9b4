// The identity of quorrimplus-framegrabber.dll as Windows itself reads it: the version resource
// through the version API, the manifest through the resource API, and the export table of the
// mapped image.

#include "dll-path-argument.h"
#include <gtest/gtest.h>
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

static std::wstring dll_path;

static std::vector<uint8_t> version_info()
{
	DWORD ignored = 0;
	const DWORD size = GetFileVersionInfoSizeW(dll_path.c_str(), &ignored);
	std::vector<uint8_t> data(size);
	// An empty vector stands for failure of either call. The tests assert on that before they
	// query, because VerQueryValueW needs a filled block.
	if (!size || !GetFileVersionInfoW(dll_path.c_str(), 0, size, data.data()))
		data.clear();
	return data;
}

// The DLL mapped as an image, without loading obs.dll or running any of its code.
static HMODULE map_image()
{
	// Mapping as an image puts the sections at their virtual addresses, so the export test can add
	// an RVA to the handle. Each caller releases the handle with FreeLibrary.
	return LoadLibraryExW(dll_path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
}

TEST(version_resource, FixedPartIsThatOfVersion1Dll)
{
	std::vector<uint8_t> data = version_info();
	ASSERT_FALSE(data.empty()) << "no version resource, error " << GetLastError();

	// VerQueryValueW sets this to point into data, so data has to stay alive and unchanged while
	// the fields are read.
	VS_FIXEDFILEINFO *fixed = nullptr;
	UINT length = 0;
	ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
	ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
	EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
	// The high word is the major and the low word the minor number: 0x00010000 is 1.0, and the
	// zero in the LS half makes it 1.0.0.0.
	EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
	EXPECT_EQ(fixed->dwFileVersionLS, 0u);
	EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
	EXPECT_EQ(fixed->dwProductVersionLS, 0u);
	EXPECT_EQ(fixed->dwFileFlagsMask, 0u);
	EXPECT_EQ(fixed->dwFileFlags, 0u);
	EXPECT_EQ(fixed->dwFileOS, 0u);
	EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_DLL);
	EXPECT_EQ(fixed->dwFileSubtype, 0u);
}

TEST(version_resource, StringTableHoldsTheEightEntries)
{
	std::vector<uint8_t> data = version_info();
	ASSERT_FALSE(data.empty()) << "no version resource, error " << GetLastError();

	struct entry {
		const wchar_t *key;
		const wchar_t *value;
	};
	const entry entries[] = {
	    {L"CompanyName", QRM_COMPANY_NAME_W},
	    {L"FileDescription", L"quorrimplus-framegrabber"},
	    {L"FileVersion", L"1.0.0"},
	    {L"InternalName", L"quorrimplus-framegrabber"},
	    {L"LegalCopyright", QRM_LEGAL_COPYRIGHT_W},
	    {L"OriginalFilename", L"quorrimplus-framegrabber"},
	    {L"ProductName", L"quorrimplus-framegrabber"},
	    {L"ProductVersion", L"1.0.0"},
	};
	for (const entry &e : entries) {
		// The table's name joins language and code page in hex: 0409 is US English and 04b0 is
		// 1200, the same pair that the Translation test reads as numbers.
		const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + e.key;
		wchar_t *value = nullptr;
		UINT length = 0;
		ASSERT_TRUE(VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void **>(&value), &length))
		    << "no entry " << testing::PrintToString(std::wstring(e.key));
		EXPECT_EQ(std::wstring(value), std::wstring(e.value));
	}
}

TEST(version_resource, TranslationIsUsEnglishInUnicode)
{
	std::vector<uint8_t> data = version_info();
	ASSERT_FALSE(data.empty()) << "no version resource, error " << GetLastError();

	WORD *translation = nullptr;
	UINT length = 0;
	ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation),
				   &length));
	// The length is in bytes: two WORDs make one pair of 4, so a second translation would give 8.
	ASSERT_EQ(length, 4u) << "exactly one language and code page pair";
	EXPECT_EQ(translation[0], 0x0409);
	EXPECT_EQ(translation[1], 1200);
}

static BOOL CALLBACK add_type(HMODULE, LPWSTR type, LONG_PTR found)
{
	// A type is either a small integer or a pointer to a string. A string is recorded as 0, which
	// is in no expected list, so a resource with a named type fails the comparison instead of
	// being dereferenced.
	reinterpret_cast<std::vector<uintptr_t> *>(found)->push_back(IS_INTRESOURCE(type) ? (uintptr_t)type : 0);
	// TRUE keeps the enumeration going; FALSE would stop it after the first entry and hide extra
	// resources.
	return TRUE;
}

static BOOL CALLBACK add_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found)
{
	// As in add_type, a string name becomes 0 and so shows up as a mismatch.
	reinterpret_cast<std::vector<uintptr_t> *>(found)->push_back(IS_INTRESOURCE(name) ? (uintptr_t)name : 0);
	return TRUE;
}

static BOOL CALLBACK add_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found)
{
	reinterpret_cast<std::vector<uintptr_t> *>(found)->push_back(language);
	return TRUE;
}

TEST(resources, AreOneVersionAndOneManifestInUsEnglish)
{
	HMODULE image = map_image();
	ASSERT_NE(image, nullptr) << "LoadLibraryExW failed: " << GetLastError();

	std::vector<uintptr_t> types;
	EnumResourceTypesW(image, add_type, (LONG_PTR)&types);
	// 16 is RT_VERSION and 24 is RT_MANIFEST. Comparing the whole list also rejects additional
	// types, such as an icon.
	EXPECT_EQ(types, (std::vector<uintptr_t>{16, 24}));

	struct resource {
		uintptr_t type;
		uintptr_t id;
	};
	for (const resource r : {resource{16, 1}, resource{24, 2}}) {
		std::vector<uintptr_t> names, languages;
		EnumResourceNamesW(image, MAKEINTRESOURCEW(r.type), add_name, (LONG_PTR)&names);
		EnumResourceLanguagesW(image, MAKEINTRESOURCEW(r.type), MAKEINTRESOURCEW(r.id), add_language,
				       (LONG_PTR)&languages);
		// The names are enumerated for the type alone, so a second resource of that type fails
		// here; the languages are those of the expected id. 1033 is 0x0409 in decimal.
		EXPECT_EQ(names, std::vector<uintptr_t>{r.id}) << "type " << r.type;
		EXPECT_EQ(languages, std::vector<uintptr_t>{1033}) << "type " << r.type;
	}
	FreeLibrary(image);
}

// Names of the XML elements in `xml`, in document order.
static std::vector<std::string> element_names(const std::string &xml)
{
	std::vector<std::string> names;
	// The search resumes just past the last '<'. For "<a><b/></a>" it yields a and b, and skips
	// "</a>" because '/' is not a letter.
	for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
		const size_t start = at + 1;
		if (start >= xml.size() || !isalpha((unsigned char)xml[start]))
			continue; // a declaration or an end tag
		// If no delimiter follows, end is npos and substr takes the rest of the text.
		const size_t end = xml.find_first_of(" \t\r\n/>", start);
		names.push_back(xml.substr(start, end - start));
	}
	return names;
}

TEST(resources, ManifestAsksToRunAsInvokerAndNothingElse)
{
	HMODULE image = map_image();
	ASSERT_NE(image, nullptr) << "LoadLibraryExW failed: " << GetLastError();

	HRSRC found = FindResourceExW(image, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(2), 1033);
	ASSERT_NE(found, nullptr) << "no manifest of id 2 in language 1033";
	HGLOBAL loaded = LoadResource(image, found);
	ASSERT_NE(loaded, nullptr);
	// Resource data carries no terminating zero, so the length has to come from SizeofResource.
	// The string is a copy and does not depend on the mapping.
	const std::string manifest(static_cast<const char *>(LockResource(loaded)), SizeofResource(image, found));

	// Equality covers order and repetition too, so an added element such as a dependency fails the
	// test. The two attributes are searched for separately, since element_names drops them.
	const std::vector<std::string> expected = {"assembly", "trustInfo", "security", "requestedPrivileges",
						   "requestedExecutionLevel"};
	EXPECT_EQ(element_names(manifest), expected);
	EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
	EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
	FreeLibrary(image);
}

TEST(export_table, HoldsTheThreeModuleEntryPointsUnderTheDllName)
{
	HMODULE image = map_image();
	ASSERT_NE(image, nullptr) << "LoadLibraryExW failed: " << GetLastError();

	const auto *base = reinterpret_cast<const uint8_t *>(image);
	const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
	const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
	// The data directories lie at a different offset in a 32-bit optional header, so the magic has
	// to be checked before DataDirectory is read through the 64-bit struct.
	ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
	const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
	ASSERT_NE(directory.VirtualAddress, 0u) << "no export table";
	const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + directory.VirtualAddress);

	EXPECT_STREQ(reinterpret_cast<const char *>(base + exports->Name), "quorrimplus-framegrabber.dll");
	// This counts the slots of the address table, so a function exported by ordinal alone would
	// raise it, although it would not appear among the names below.
	EXPECT_EQ(exports->NumberOfFunctions, 3u);
	std::vector<std::string> names;
	const auto *name_rvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
	for (DWORD i = 0; i < exports->NumberOfNames; i++)
		names.push_back(reinterpret_cast<const char *>(base + name_rvas[i]));
	// The name table is sorted, as the loader searches it by bisection, so the expected names are
	// in alphabetical order and not in order of definition.
	EXPECT_EQ(names, (std::vector<std::string>{"obs_module_load", "obs_module_set_pointer", "obs_module_ver"}));
	FreeLibrary(image);
}

int main(int argc, char **argv)
{
	// InitGoogleTest removes its own options from argv, so it has to come before take_dll_path,
	// which accepts exactly one remaining argument.
	testing::InitGoogleTest(&argc, argv);
	if (!take_dll_path(argc, argv, "dll-identity-test", &dll_path))
		return 2;
	return RUN_ALL_TESTS();
}
