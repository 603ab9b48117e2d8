"""The style check: on the tree, and on a small tree with a file out of style."""
import os
import pathlib
import shutil
import tempfile
import unittest

import source_format

ROOT = pathlib.Path(os.environ.get("ZEMA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


class SourceFormatTest(unittest.TestCase):
    def test_every_source_of_the_tree_is_in_the_house_style(self):
        self.assertEqual(source_format.Unformatted(ROOT, source_format.Sources(ROOT)), [])

    def test_a_file_out_of_style_is_named_and_laid_out_by_fix(self):
        with tempfile.TemporaryDirectory() as folder:
            tree = pathlib.Path(folder)
            shutil.copy(ROOT / ".clang-format", tree / ".clang-format")
            (tree / "support").mkdir()
            kept = tree / "support" / "kept.h"
            kept.write_text("#pragma once\n\ninline int Kept() { return 1; }\n")
            crooked = tree / "support" / "crooked.cpp"
            crooked.write_text("int  Crooked( int a ){return a+1;}\n")
            self.assertEqual(source_format.Unformatted(tree, source_format.Sources(tree)), ["support/crooked.cpp"])
            source_format.Fix(tree, source_format.Sources(tree))
            self.assertEqual(crooked.read_text(), "int Crooked(int a) { return a + 1; }\n")
            self.assertEqual(source_format.Unformatted(tree, source_format.Sources(tree)), [])


if __name__ == "__main__":
    unittest.main()
