"""The include-direction check: on the tree, and on small trees that break each rule."""
import os
import pathlib
import tempfile
import unittest

import include_directions


class IncludeDirectionsTest(unittest.TestCase):
    def test_the_tree_keeps_the_directions(self):
        root = pathlib.Path(os.environ.get("ZEMA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
        self.assertEqual(include_directions.WrongIncludes(root / "emulator"), [])

    def Check(self, files):
        with tempfile.TemporaryDirectory() as folder:
            emulator = pathlib.Path(folder)
            for name, text in files.items():
                (emulator / name).parent.mkdir(parents=True, exist_ok=True)
                (emulator / name).write_text(text, encoding="utf-8")
            return include_directions.WrongIncludes(emulator)

    def test_a_lower_part_reading_a_higher_one_is_named(self):
        cases = [
            ("core/pool.cpp", '#include "emulator/debug/symbolizer.h"\n', "core includes debug"),
            ("core/images.h", '#include "emulator/hii/hii_database.h"\n', "core includes hii"),
            ("base/guid_names.cpp", '#include "emulator/devices/network_stack.h"\n', "base includes devices"),
            ("loader/pe_loader.cpp", '#  include "emulator/core/machine.h"\n', "loader includes core"),
            ("hii/package_dumper.cpp", '#include "emulator/pei/pei_core.h"\n', "hii includes pei"),
        ]
        for name, text, said in cases:
            with self.subTest(name=name):
                wrong = self.Check({name: text})
                self.assertEqual(len(wrong), 1, wrong)
                self.assertIn(said, wrong[0])

    def test_downward_and_own_includes_pass(self):
        self.assertEqual(self.Check({
            "debug/trace.cpp": '#include "emulator/core/machine.h"\n#include "emulator/pei/pei_core.h"\n',
            "pei/sleep_resume.cpp": '#include "emulator/cpu/processor.h"\n#include "emulator/pei/pei_core.h"\n',
            "core/images.cpp": '#include "emulator/loader/pe_loader.h"\n#include "emulator/base/guid.h"\n',
        }), [])

    def test_module_records_and_loose_files_are_named(self):
        wrong = self.Check({
            "devices/pcd_platform.cpp": '#include "pcd/pcd_database.h"\n',
            "stray.h": "",
            "tools/x.cpp": "",
        })
        self.assertEqual(len(wrong), 3, wrong)
        self.assertIn("pcd/pcd_database.h", wrong[0])
        self.assertIn("not inside a part folder", wrong[1])
        self.assertIn("tools/ is not a part", wrong[2])


if __name__ == "__main__":
    unittest.main()
