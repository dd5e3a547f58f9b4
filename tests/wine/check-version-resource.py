"""The version resource of qrm-reader.dll or qrm-peek.exe as read from the file by pefile: the
project's version in the fixed part and in the strings, the strings in order, and no other
resource.

usage: check-version-resource.py <file> <version> <name> <dll|exe> <CompanyName> <LegalCopyright>
"""

import os
import sys

import pefile


def argument(text):
    # The values may hold non-ASCII text such as a copyright sign, whatever the locale says.
    return os.fsencode(text).decode("utf-8")


def check(failures, what, found, expected):
    if found != expected:
        failures.append(f"{what}: found {found!r}, expected {expected!r}")


def main():
    path, version, name, kind = sys.argv[1:5]
    company, copyright_text = argument(sys.argv[5]), argument(sys.argv[6])
    major, minor, patch = (int(part) for part in version.split("."))
    pe = pefile.PE(path)
    failures = []

    check(failures, "is a DLL", bool(pe.FILE_HEADER.Characteristics & 0x2000), kind == "dll")
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    check(failures, "resources (type, id, language)",
          resources and sorted((t.id, n.id, lang.id) for t in resources.entries
                               for n in t.directory.entries for lang in n.directory.entries),
          [(16, 1, 1033)])
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        failures.append("no version resource")
    else:
        fixed = pe.VS_FIXEDFILEINFO[0]
        check(failures, "fixed version info",
              (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
               fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype),
              (major << 16 | minor, patch << 16, major << 16 | minor, patch << 16,
               0, 0, 0, 2 if kind == "dll" else 1, 0))
        blocks = {info.Key: info for info in pe.FileInfo[0]}
        tables = blocks[b"StringFileInfo"].StringTable if b"StringFileInfo" in blocks else []
        check(failures, "string tables", [table.LangID for table in tables], [b"040904b0"])
        if tables:
            entries = [(key.decode("utf-8"), value.decode("utf-8")) for key, value in tables[0].entries.items()]
            check(failures, "string table, in order", entries, [
                ("CompanyName", company),
                ("FileDescription", name),
                ("FileVersion", version),
                ("InternalName", name),
                ("LegalCopyright", copyright_text),
                ("OriginalFilename", f"{name}.{kind}"),
                ("ProductName", "quorrimplus-framegrabber"),
                ("ProductVersion", version),
            ])
        variables = blocks[b"VarFileInfo"].Var if b"VarFileInfo" in blocks else []
        check(failures, "translation", [var.entry for var in variables], [{b"Translation": "0x0409 0x04b0"}])

    for failure in failures:
        print(failure)
    print(f"{path}: {'version resource as expected' if not failures else f'{len(failures)} differences'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
