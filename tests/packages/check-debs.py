"""The .debs made by scripts/package.sh are split the Debian way and fit together:

- the four packages are there (gstreamer1.0-qrm too where the element was built), all of the
  project's version;
- each file is in the package that docs/install.md names for it, and in one only;
- every package but the library depends on libqrm-reader1 in exactly this version, as does any
  other dependency between them;
- the OBS package depends on nothing of Python or GStreamer, and each package on what its files
  need beyond shared libraries (the Python module: python3 and python3-numpy);
- the OBS package takes libobs from Debian's libobs0 or from an obs-studio that carries libobs
  itself (the OBS project's Ubuntu packages), of the same major version or later;
- each package carries its copyright file and changelog, and the OBS package qrm-peek's manual page;
  the Python module's and the element's packages their examples;
- the library's package carries its shlibs file, which asks for the version that added the
  library's newest function, and the ldconfig trigger, and no maintainer script;
- the packages that hold files of the single 1.0.0 deb quorrimplus-framegrabber take them over
  (Replaces) and break that deb (Breaks), so that apt upgrades it instead of refusing them.

usage: check-debs.py VERSION DEB...
"""

import fnmatch
import re
import subprocess
import sys

LIBRARY = "libqrm-reader1"
REQUIRED = ["quorrimplus-framegrabber", LIBRARY, "libqrm-reader-dev", "python3-qrm-grabber"]
OPTIONAL = ["gstreamer1.0-qrm"]

# Where each file belongs; every file of every package matches one of these.
HOMES = [
    ("usr/lib/x86_64-linux-gnu/obs-plugins/quorrimplus-framegrabber.so", "quorrimplus-framegrabber"),
    ("usr/bin/qrm-peek", "quorrimplus-framegrabber"),
    ("usr/share/doc/quorrimplus-framegrabber/*", "quorrimplus-framegrabber"),
    ("usr/share/man/man1/qrm-peek.1.gz", "quorrimplus-framegrabber"),
    ("usr/share/doc/libqrm-reader1/*", LIBRARY),
    ("usr/share/doc/libqrm-reader-dev/*", "libqrm-reader-dev"),
    ("usr/share/doc/python3-qrm-grabber/*", "python3-qrm-grabber"),
    ("usr/share/doc/gstreamer1.0-qrm/*", "gstreamer1.0-qrm"),
    ("usr/lib/x86_64-linux-gnu/libqrm-reader.so.1*", LIBRARY),
    ("usr/lib/x86_64-linux-gnu/libqrm-reader.so", "libqrm-reader-dev"),
    ("usr/lib/x86_64-linux-gnu/pkgconfig/qrm-reader.pc", "libqrm-reader-dev"),
    ("usr/include/qrm_reader.h", "libqrm-reader-dev"),
    ("usr/lib/python3/dist-packages/qrm_grabber/*.py", "python3-qrm-grabber"),
    ("usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstqrm.so", "gstreamer1.0-qrm"),
]
# What each package must hold at least.
MUST_HOLD = {
    "quorrimplus-framegrabber": ["usr/lib/x86_64-linux-gnu/obs-plugins/quorrimplus-framegrabber.so", "usr/bin/qrm-peek",
                                 "usr/share/doc/quorrimplus-framegrabber/reader-contract.md",
                                 "usr/share/man/man1/qrm-peek.1.gz"],
    LIBRARY: ["usr/lib/x86_64-linux-gnu/libqrm-reader.so.1"],
    "libqrm-reader-dev": ["usr/include/qrm_reader.h", "usr/lib/x86_64-linux-gnu/pkgconfig/qrm-reader.pc",
                          "usr/lib/x86_64-linux-gnu/libqrm-reader.so"],
    "python3-qrm-grabber": ["usr/lib/python3/dist-packages/qrm_grabber/__init__.py",
                            "usr/share/doc/python3-qrm-grabber/examples/live_view.py",
                            "usr/share/doc/python3-qrm-grabber/examples/gst_opencv_capture.py",
                            "usr/share/doc/python3-qrm-grabber/examples/qrmsrc.sh"],
    "gstreamer1.0-qrm": ["usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstqrm.so",
                         "usr/share/doc/gstreamer1.0-qrm/examples/gst-record.sh",
                         "usr/share/doc/gstreamer1.0-qrm/examples/gst-send.sh",
                         "usr/share/doc/gstreamer1.0-qrm/examples/gst-receive.sh",
                         "usr/share/doc/gstreamer1.0-qrm/examples/qrmsrc.sh"],
}
# Every package's own documents, by Debian's policy (a native package: changelog, not changelog.Debian).
DOCUMENTS = ["usr/share/doc/{}/copyright", "usr/share/doc/{}/changelog.gz"]
# What a package's files need that dpkg-shlibdeps cannot see: the interpreter and the modules they import.
MUST_DEPEND = {
    "python3-qrm-grabber": ["python3", "python3-numpy"],
}
# Where the OBS module's libobs comes from: Debian's library package, or OBS's own package where
# that carries libobs itself and conflicts with libobs0 (the OBS project's Ubuntu PPA). Debian's
# package first, as apt tries the first alternative where none is installed.
LIBOBS_PROVIDERS = ["libobs0", "obs-studio"]
NOT_FOR_OBS_USERS = re.compile(r"^(python3|libpython|gstreamer|libgstreamer|gir1\.2-gst)")
# qrm_reader_get_integrity came with 1.1.0: a program that calls it needs at least that library.
SHLIBS_MINIMUM = "1.1.0"
# Up to 1.0.0 the library, its development files and the Python module were in the one deb
# quorrimplus-framegrabber; the packages that hold them now must say so, and no other one.
SINGLE_DEB = "quorrimplus-framegrabber (<< 1.1.0)"
TAKE_OVER_FROM_SINGLE_DEB = {LIBRARY, "libqrm-reader-dev", "python3-qrm-grabber"}


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


def read_deb(path):
    fields = dict(re.findall(r"^(\S+): (.*)$", dpkg_deb("-f", path), re.M))
    files = []
    for line in dpkg_deb("-c", path).splitlines():
        # mode owner size date time path [-> target]
        parts = line.split(None, 5)
        if not parts[0].startswith("d"):
            files.append(parts[5].split(" -> ")[0].removeprefix("./"))
    control = {}
    listing = subprocess.run(["sh", "-c", 'dpkg-deb --ctrl-tarfile "$1" | tar -t', "-", path], check=True,
                             capture_output=True, text=True).stdout.split()
    for name in listing:
        name = name.removeprefix("./")
        if name and name not in ("control", "md5sums"):
            control[name] = subprocess.run(["sh", "-c", 'dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2"', "-", path, name],
                                           check=True, capture_output=True, text=True).stdout
    return fields, files, control


def relations(text):
    """A relationship field (Depends and the like) as a list of groups of alternatives, each
    alternative a (package, version constraint or '') pair: "a (>= 1) | b, c" gives
    [[("a", ">= 1"), ("b", "")], [("c", "")]]. Raises ValueError on what Debian would not parse."""
    groups = []
    for group in filter(None, (part.strip() for part in text.split(","))):
        alternatives = []
        for item in (alternative.strip() for alternative in group.split("|")):
            match = re.fullmatch(r"([a-z0-9][a-z0-9+.-]+)(?::[a-z0-9-]+)?(?:\s*\(\s*(<<|<=|=|>=|>>)\s*([^\s)]+)\s*\))?",
                                 item)
            if not match:
                raise ValueError(f"not a package relation: {item!r}")
            constraint = f"{match.group(2)} {match.group(3)}" if match.group(2) else ""
            alternatives.append((match.group(1), constraint))
        groups.append(alternatives)
    return groups


def depends(fields):
    """The Depends field's groups of alternatives (see relations)."""
    return relations(fields.get("Depends", ""))


def sole(groups):
    """The packages that a group names without an alternative, as {package: constraint}."""
    return {group[0][0]: group[0][1] for group in groups if len(group) == 1}


def libobs_problems(groups):
    """What is wrong with the OBS package's dependency on libobs: one group, Debian's libobs0 or
    an obs-studio that carries libobs itself, with the same lower bound of a major version."""
    named = [group for group in groups if any(name in LIBOBS_PROVIDERS for name, _ in group)]
    if len(named) != 1:
        return [f"depends on libobs in {len(named)} groups, not 1"]
    group = named[0]
    found = []
    if [name for name, _ in group] != LIBOBS_PROVIDERS:
        found.append(f"depends on {' | '.join(name for name, _ in group)}, not {' | '.join(LIBOBS_PROVIDERS)}")
    bounds = {constraint for _, constraint in group}
    if len(bounds) != 1 or not re.fullmatch(r">= [0-9]+", next(iter(bounds))):
        found.append(f"bounds libobs by {sorted(bounds)}, not one '>= MAJOR' for both")
    return found


def problems(version, debs):
    found = []
    packages = {}
    for path in debs:
        fields, files, control = read_deb(path)
        name = fields["Package"]
        if name in packages:
            found.append(f"{name}: made twice")
        packages[name] = (fields, files, control)
    for name in REQUIRED:
        if name not in packages:
            found.append(f"{name}: missing")
    owners = {}
    for name, (fields, files, control) in sorted(packages.items()):
        if name not in REQUIRED + OPTIONAL:
            found.append(f"{name}: not one of the packages")
            continue
        if fields["Version"] != version:
            found.append(f"{name}: version {fields['Version']}, not {version}")
        for path in files:
            owners.setdefault(path, []).append(name)
            homes = [home for pattern, home in HOMES if fnmatch.fnmatchcase(path, pattern)]
            if homes[:1] != [name]:
                found.append(f"{name}: holds {path}, which belongs in {homes[0] if homes else 'no package'}")
        for path in MUST_HOLD[name] + [document.format(name) for document in DOCUMENTS]:
            if path not in files:
                found.append(f"{name}: lacks {path}")
        try:
            groups = depends(fields)
        except ValueError as error:
            found.append(f"{name}: Depends: {error}")
            continue
        needs = sole(groups)
        for other in MUST_DEPEND.get(name, []):
            if other not in needs:
                found.append(f"{name}: does not depend on {other}")
        for group in groups:
            for other, constraint in group:
                if other in packages and (len(group) > 1 or constraint != f"= {version}"):
                    found.append(f"{name}: depends on {other} ({constraint or 'any version'}), not (= {version})"
                                 f"{' alone' if len(group) > 1 else ''}")
        if name != LIBRARY and LIBRARY not in needs:
            found.append(f"{name}: does not depend on {LIBRARY}")
        if name == "quorrimplus-framegrabber":
            for group in groups:
                for other, _ in group:
                    if NOT_FOR_OBS_USERS.match(other):
                        found.append(f"{name}: depends on {other}, which an OBS user does not need")
            found.extend(f"{name}: {problem}" for problem in libobs_problems(groups))
        elif any(other in LIBOBS_PROVIDERS for group in groups for other, _ in group):
            found.append(f"{name}: depends on libobs, which only the OBS module needs")
        if name == LIBRARY:
            if control.get("shlibs") != f"libqrm-reader 1 {LIBRARY} (>= {SHLIBS_MINIMUM})\n":
                found.append(f"{name}: shlibs file is {control.get('shlibs')!r}")
            if control.get("triggers") != "activate-noawait ldconfig\n":
                found.append(f"{name}: triggers file is {control.get('triggers')!r}")
        elif "shlibs" in control or "triggers" in control:
            found.append(f"{name}: has a shlibs or triggers file without a public library")
        expected = SINGLE_DEB if name in TAKE_OVER_FROM_SINGLE_DEB else None
        for field in ("Breaks", "Replaces"):
            if fields.get(field) != expected:
                found.append(f"{name}: {field} is {fields.get(field)!r}, not {expected!r}")
        for script in ("preinst", "postinst", "prerm", "postrm"):
            if script in control:
                found.append(f"{name}: has a {script} script")
    for path, names in sorted(owners.items()):
        if len(names) > 1:
            found.append(f"{path}: in {', '.join(names)}")
    return found


def main():
    version, debs = sys.argv[1], sys.argv[2:]
    found = problems(version, debs)
    for problem in found:
        print(f"check-debs: {problem}")
    print(f"check-debs: {len(debs)} debs, {'fine' if not found else f'{len(found)} problems'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
