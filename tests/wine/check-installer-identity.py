"""The installer's identity as read from the file by pefile: a 64-bit Windows program whose version
resource carries the project's version, in the fixed part and in the strings, and the company and
copyright of the DLL's.

usage: check-installer-identity.py <installer> <version> <CompanyName> <LegalCopyright>
"""

import os
import sys

import pefile


def argument(text):
    # The values may hold non-ASCII text such as a copyright sign, whatever the locale says.
    return os.fsencode(text).decode("utf-8")


def main():
    path, version = sys.argv[1:3]
    company, copyright_text = argument(sys.argv[3]), argument(sys.argv[4])
    major, minor, patch = (int(part) for part in version.split("."))
    pe = pefile.PE(path)
    failures = []

    def check(what, found, expected):
        if found != expected:
            failures.append(f"{what}: found {found!r}, expected {expected!r}")

    check("machine", pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
    check("is a DLL", bool(pe.FILE_HEADER.Characteristics & 0x2000), False)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        failures.append("no version resource")
    else:
        fixed = pe.VS_FIXEDFILEINFO[0]
        check("fixed version info",
              (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
               fixed.FileType),
              (major << 16 | minor, patch << 16, major << 16 | minor, patch << 16, 1))
        blocks = {info.Key: info for info in pe.FileInfo[0]}
        tables = blocks[b"StringFileInfo"].StringTable if b"StringFileInfo" in blocks else []
        check("string tables", [table.LangID for table in tables], [b"040904b0"])
        if tables:
            entries = {key.decode("utf-8"): value.decode("utf-8") for key, value in tables[0].entries.items()}
            check("strings", entries, {
                "CompanyName": company,
                "FileDescription": "quorrimplus-framegrabber installer",
                "FileVersion": version,
                "InternalName": "quorrimplus-framegrabber-setup",
                "LegalCopyright": copyright_text,
                "OriginalFilename": os.path.basename(path),
                "ProductName": "quorrimplus-framegrabber",
                "ProductVersion": version,
            })

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{path}: the installer's identity as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
