"""check-debs.py's reading of Depends and its rule for the OBS module's libobs, without debs."""

import pathlib
import types
import unittest

# Its file name is no module name: its code is run into a module of our own.
check_debs = types.ModuleType("check_debs")
check_debs.__file__ = str(pathlib.Path(__file__).with_name("check-debs.py"))
exec(compile(pathlib.Path(check_debs.__file__).read_text(), check_debs.__file__, "exec"), check_debs.__dict__)


class Relations(unittest.TestCase):
    def test_fields_as_dpkg_writes_them(self):
        rows = [
            ("", []),
            ("libc6 (>= 2.34)", [[("libc6", ">= 2.34")]]),
            ("libobs0 (>= 29) | obs-studio (>= 29), libqrm-reader1 (= 1.1.0), libc6 (>= 2.34)",
             [[("libobs0", ">= 29"), ("obs-studio", ">= 29")], [("libqrm-reader1", "= 1.1.0")], [("libc6", ">= 2.34")]]),
            ("python3,python3-numpy", [[("python3", "")], [("python3-numpy", "")]]),
            ("libstdc++6 (>= 12)|libfoo:any", [[("libstdc++6", ">= 12"), ("libfoo", "")]]),
            ("ab (>=1)", [[("ab", ">= 1")]]),
        ]
        for text, groups in rows:
            with self.subTest(text=text):
                self.assertEqual(check_debs.relations(text), groups)

    def test_what_is_no_relation_is_refused(self):
        for text in ["libobs0 (>= 29", "libobs0 (~ 29)", "Libobs0", "libobs0 | ", "libobs0 (>= 29) obs-studio"]:
            with self.subTest(text=text), self.assertRaises(ValueError):
                check_debs.relations(text)


class LibobsRule(unittest.TestCase):
    def test_table(self):
        rows = [
            # The OBS project's Ubuntu package carries libobs itself and conflicts with libobs0.
            ("libobs0 (>= 29) | obs-studio (>= 29), libc6 (>= 2.34)", []),
            ("libobs0 (>= 30) | obs-studio (>= 30)", []),
            # apt would offer to remove the PPA's OBS for Debian's library.
            ("libobs0 (>= 29), libc6 (>= 2.34)", ["depends on libobs0, not libobs0 | obs-studio"]),
            ("obs-studio (>= 29) | libobs0 (>= 29)",
             ["depends on obs-studio | libobs0, not libobs0 | obs-studio"]),
            ("libobs0 (>= 29) | obs-studio", ["bounds libobs by ['', '>= 29'], not one '>= MAJOR' for both"]),
            ("libobs0 (>= 29) | obs-studio (>= 30)",
             ["bounds libobs by ['>= 29', '>= 30'], not one '>= MAJOR' for both"]),
            ("libobs0 (= 29.0.2) | obs-studio (= 29.0.2)",
             ["bounds libobs by ['= 29.0.2'], not one '>= MAJOR' for both"]),
            ("libc6 (>= 2.34)", ["depends on libobs in 0 groups, not 1"]),
            ("libobs0 (>= 29) | obs-studio (>= 29), libobs0 (>= 29)", ["depends on libobs in 2 groups, not 1"]),
        ]
        for text, problems in rows:
            with self.subTest(text=text):
                self.assertEqual(check_debs.libobs_problems(check_debs.relations(text)), problems)


if __name__ == "__main__":
    unittest.main()
