"""The identity of quorrimplus-framegrabber.dll as read from the file by pefile, a reader
independent of Windows: the order of the version strings, which the version API cannot show, the
whole resource tree, the manifest's XML, the export table and the DLLs it depends on.

usage: check-identity.py <dll> <CompanyName> <LegalCopyright>
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

import pefile


def argument(text):
    # The values may hold non-ASCII text such as a copyright sign, whatever the locale says.
    return os.fsencode(text).decode("utf-8")


def check(failures, what, found, expected):
    if found != expected:
        failures.append(f"{what}: found {found!r}, expected {expected!r}")


def resource_tree(pe):
    return sorted(
        (kind.id, name.id, language.id)
        for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries
        for name in kind.directory.entries
        for language in name.directory.entries
    )


def manifest_xml(pe):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size)
    return b""


def main():
    dll, company, copyright_text = sys.argv[1], argument(sys.argv[2]), argument(sys.argv[3])
    pe = pefile.PE(dll)
    failures = []

    check(failures, "machine", pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
    check(failures, "is a DLL", bool(pe.FILE_HEADER.Characteristics & 0x2000), True)

    check(failures, "resources (type, id, language)", resource_tree(pe), [(16, 1, 1033), (24, 2, 1033)])

    fixed = pe.VS_FIXEDFILEINFO[0]
    check(
        failures,
        "fixed version info",
        (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
         fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype),
        (0x00010000, 0, 0x00010000, 0, 0, 0, 0, 2, 0),
    )

    blocks = {info.Key: info for info in pe.FileInfo[0]}
    check(failures, "version blocks", sorted(blocks), [b"StringFileInfo", b"VarFileInfo"])
    tables = blocks[b"StringFileInfo"].StringTable if b"StringFileInfo" in blocks else []
    check(failures, "string tables", [table.LangID for table in tables], [b"040904b0"])
    if tables:
        entries = [(key.decode("utf-8"), value.decode("utf-8")) for key, value in tables[0].entries.items()]
        check(failures, "string table, in order", entries, [
            ("CompanyName", company),
            ("FileDescription", "quorrimplus-framegrabber"),
            ("FileVersion", "1.0.0"),
            ("InternalName", "quorrimplus-framegrabber"),
            ("LegalCopyright", copyright_text),
            ("OriginalFilename", "quorrimplus-framegrabber"),
            ("ProductName", "quorrimplus-framegrabber"),
            ("ProductVersion", "1.0.0"),
        ])
    variables = blocks[b"VarFileInfo"].Var if b"VarFileInfo" in blocks else []
    check(failures, "translation", [var.entry for var in variables], [{b"Translation": "0x0409 0x04b0"}])

    asm_v1, asm_v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
    try:
        root = ElementTree.fromstring(manifest_xml(pe))
        elements = [(element.tag, element.attrib) for element in root.iter()]
    except ElementTree.ParseError as error:
        elements = [f"unreadable manifest: {error}"]
    check(failures, "manifest", elements, [
        (asm_v1 + "assembly", {"manifestVersion": "1.0"}),
        (asm_v3 + "trustInfo", {}),
        (asm_v3 + "security", {}),
        (asm_v3 + "requestedPrivileges", {}),
        (asm_v3 + "requestedExecutionLevel", {"level": "asInvoker", "uiAccess": "false"}),
    ])

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    check(failures, "export table name", exports and exports.name, b"quorrimplus-framegrabber.dll")
    check(failures, "exports", exports and [symbol.name for symbol in exports.symbols],
          [b"obs_module_load", b"obs_module_set_pointer", b"obs_module_ver"])

    # OBS loads the plug-in with nothing beside it: no compiler runtime DLL may be needed.
    imported = [entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    check(failures, "DLLs imported besides the system's and obs.dll",
          [name for name in imported if name not in ("kernel32.dll", "msvcrt.dll", "obs.dll")], [])

    for failure in failures:
        print(failure)
    print(f"{dll}: {'identity as expected' if not failures else f'{len(failures)} differences'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
