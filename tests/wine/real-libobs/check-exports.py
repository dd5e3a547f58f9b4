#!/usr/bin/env python3
"""Every function the plug-in's DLL imports from obs.dll must be part of libobs's public API: the
functions that libobs's headers declare EXPORT, which are all that OBS's MSVC-built obs.dll
exports. The mingw-built obs.dll of the tests exports every global function, so a call of an
internal one would link and run under Wine and still fail to load in OBS on Windows.

usage: check-exports.py PLUGIN_DLL LIBOBS_INCLUDE_DIR MINGW_OBS_DLL [--expect-refused NAME]
The mingw obs.dll is there to show the check can tell: some names it exports are not public.
With --expect-refused, the DLL is a probe that imports the internal function NAME: the check
passes only when it refuses the probe for exactly that name."""
import pathlib
import re
import sys

import pefile

# An EXPORT declaration: return type and name up to the parameter list, across line breaks.
EXPORT_DECLARATION = re.compile(r"^\s*EXPORT\s+([^;{}()#]*?)\b([A-Za-z_]\w*)\s*\(", re.M)


def public_api(include_dir):
    names = set()
    for header in pathlib.Path(include_dir).rglob("*.h"):
        text = header.read_text(errors="replace")
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        names.update(m.group(2) for m in EXPORT_DECLARATION.finditer(text))
    return names


def imports_from_obs(dll):
    pe = pefile.PE(dll, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    names = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        if entry.dll.decode().lower() == "obs.dll":
            for imp in entry.imports:
                if imp.name is None:
                    sys.exit(f"{dll} imports ordinal {imp.ordinal} from obs.dll: MSVC's obs.dll numbers them otherwise")
                names.append(imp.name.decode())
    return names


def exports_of(dll):
    pe = pefile.PE(dll, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    return {e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name}


def main():
    expected_refusal = None
    if len(sys.argv) == 6 and sys.argv[4] == "--expect-refused":
        expected_refusal = sys.argv[5]
    elif len(sys.argv) != 4:
        sys.exit(__doc__)
    plugin, include_dir, mingw_obs = sys.argv[1:4]
    public = public_api(include_dir)
    # The headers this is read from must be libobs's: a few names everyone calls.
    for known in ("obs_register_source_s", "gs_texrender_begin", "blog", "bmalloc"):
        if known not in public:
            sys.exit(f"{known} not found among the EXPORT declarations in {include_dir}: not libobs's headers?")
    mingw_exports = exports_of(mingw_obs)
    internal = sorted(n for n in mingw_exports - public if n.startswith(("obs_", "gs_")))
    if not internal:
        sys.exit(f"every export of {mingw_obs} is public: the check could not tell an internal import")
    imported = imports_from_obs(plugin)
    if not imported:
        sys.exit(f"{plugin} imports nothing from obs.dll")
    missing = [name for name in imported if name not in mingw_exports]
    not_public = [name for name in imported if name not in public]
    print(f"{len(public)} functions declared EXPORT in {include_dir}; {len(mingw_exports)} exported by the mingw "
          f"obs.dll, {len(internal)} of them internal (e.g. {', '.join(internal[:3])})")
    print(f"{plugin} imports {len(imported)} functions from obs.dll")
    if missing:
        print("not exported even by the mingw obs.dll: " + ", ".join(missing))
    if not_public:
        print("not in libobs's public API (an MSVC obs.dll would not load the DLL): " + ", ".join(not_public))
    if expected_refusal is not None:
        if expected_refusal in public or expected_refusal not in mingw_exports:
            sys.exit(f"{expected_refusal} is no internal function that the mingw obs.dll exports: a useless probe")
        refused_rightly = not missing and not_public == [expected_refusal]
        print("the probe was refused for its internal import, as it must be" if refused_rightly
              else "the probe was not refused for exactly its internal import")
        sys.exit(0 if refused_rightly else 1)
    sys.exit(1 if missing or not_public else 0)


if __name__ == "__main__":
    main()
