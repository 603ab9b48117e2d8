"""./zema image-info on the real images, on an image with imports built here, and on bad files."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ZEMA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# The loader fixture: a driver image whose source never changes, so its layout can be named.
FIXTURE = os.path.join(os.environ.get("ZEMA_FIXTURE_DIR", os.path.join(SOURCE_DIR, "build", "fixtures")),
                       "loader_fixture.efi")
TOOL = os.path.join(SOURCE_DIR, "tools", "image_info.py")


def image_info(*files):
    return subprocess.run([sys.executable, TOOL, *files], capture_output=True, text=True)


class RealImages(unittest.TestCase):
    def test_driver_image_is_described(self):
        path = FIXTURE
        self.assertTrue(os.path.isfile(path), f"{path} missing: build the image preset first")
        result = image_info(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertIn(f"size:        {os.path.getsize(path)} bytes", out)
        self.assertIn("machine:     AMD64 (0x8664)", out)
        self.assertIn("subsystem:   11 (EFI boot-service driver)", out)
        self.assertRegex(out, r"entry point: RVA 0x[0-9a-f]+\n")
        self.assertRegex(out, r"\.text +0x1000 +0x[0-9a-f]+ +0x[0-9a-f]+  r-x 0x60000020 code\n")
        self.assertRegex(out, r"\.data +0x[0-9a-f]+ +0x[0-9a-f]+ +0x0  rw- ")
        # The image's one block holds two DIR64 entries; ABSOLUTE padding is not counted.
        self.assertIn("relocations: 2 (DIR64 2)", out)
        self.assertIn("imports:     none", out)

    def test_bad_files_are_reported_and_the_rest_still_described(self):
        with tempfile.TemporaryDirectory() as tmp:
            junk = os.path.join(tmp, "junk.efi")
            with open(junk, "w") as f:
                f.write("not an image\n")
            missing = os.path.join(tmp, "missing.efi")
            good = FIXTURE
            result = image_info(missing, junk, good)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"image-info: {missing}: no such file", result.stderr)
        self.assertIn(f"image-info: {junk}: llvm-readobj rejects it:", result.stderr)
        self.assertIn("relocations: 2 (DIR64 2)", result.stdout)
        self.assertIn(good, result.stdout)

    def test_elf_file_is_not_a_pe_image(self):
        result = image_info(sys.executable)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a PE image (format elf64", result.stderr)


class ImageWithImports(unittest.TestCase):
    """An image linked against an import library: the one kind our loader refuses."""

    def test_imports_are_listed(self):
        # The toolchain of packages.txt (clang, lld, llvm): missing, it is a failure, not a skip.
        tools = [shutil.which(t) for t in ("llvm-dlltool", "clang++", "lld-link")]
        self.assertNotIn(None, tools, "llvm-dlltool, clang++ or lld-link missing: install packages.txt")
        dlltool, clang, lld = tools
        with tempfile.TemporaryDirectory() as tmp:
            p = lambda name: os.path.join(tmp, name)
            with open(p("helper.def"), "w") as f:
                f.write("LIBRARY helper.dll\nEXPORTS\n  HelperCall\n  HelperOther\n")
            with open(p("m.cpp"), "w") as f:
                f.write('extern "C" __declspec(dllimport) int HelperCall(int);\n'
                        'extern "C" __declspec(dllimport) int HelperOther(int);\n'
                        'extern "C" unsigned long long Entry(void*, void*) { return HelperCall(1) + HelperOther(2); }\n')
            for command in (
                [dlltool, "-m", "i386:x86-64", "-d", p("helper.def"), "-l", p("helper.lib")],
                [clang, "--target=x86_64-unknown-windows", "-ffreestanding", "-O2", "-c", p("m.cpp"), "-o", p("m.obj")],
                [lld, "/nologo", "/nodefaultlib", "/subsystem:efi_application", "/entry:Entry",
                 "/debug:none", f"/out:{p('imp.efi')}", p("m.obj"), p("helper.lib")],
            ):
                built = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(built.returncode, 0, built.stderr)
            result = image_info(p("imp.efi"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("subsystem:   10 (EFI application)", result.stdout)
        self.assertIn("imports:\n    helper.dll: ", result.stdout)
        self.assertRegex(result.stdout, r"helper\.dll: (HelperCall, HelperOther|HelperOther, HelperCall)\n")


if __name__ == "__main__":
    unittest.main()
