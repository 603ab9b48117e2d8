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


FIRMWARE = os.environ.get("ZEMA_FIRMWARE_DIR", os.path.join(SOURCE_DIR, "build", "firmware"))


class VolumesAndFirmwareFiles(unittest.TestCase):
    """The volume and the firmware files of the image build, and damaged copies of them."""

    def test_volume_lists_every_file_with_its_sections(self):
        path = os.path.join(FIRMWARE, "zema.fv")
        result = image_info(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"{path}: firmware volume, firmware file system 2, {os.path.getsize(path)} bytes", result.stdout)
        self.assertIn("erase polarity 1", result.stdout)
        self.assertRegex(result.stdout, r"PEIM +[0-9A-F-]{36}  \d+ bytes")
        self.assertEqual(result.stdout.count("USER_INTERFACE"), 5)
        self.assertIn("DXE_DEPEX       TRUE END", result.stdout)  # the PCD service's
        self.assertIn("PUSH PCD_SERVICE_PROTOCOL AND END", result.stdout)  # the platform settings driver's
        self.assertIn("RAW             ", result.stdout)

    def test_firmware_file_is_described(self):
        path = os.path.join(FIRMWARE, "ffs", "s3_resume_module.ffs")
        result = image_info(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('firmware file "s3_resume_module"', result.stdout)
        self.assertIn("PEI_DEPEX       TRUE END", result.stdout)

    def test_damage_is_named_and_the_rest_still_described(self):
        with open(os.path.join(FIRMWARE, "zema.fv"), "rb") as f:
            volume = bytearray(f.read())
        with open(os.path.join(FIRMWARE, "ffs", "pcd_driver.ffs"), "rb") as f:
            pcd = bytearray(f.read())
        volume[50] ^= 0xFF  # the header checksum
        pcd[-1] ^= 0x01     # a byte of the data, under the data checksum
        with tempfile.TemporaryDirectory() as tmp:
            bad_volume, bad_file = os.path.join(tmp, "bad.fv"), os.path.join(tmp, "bad.ffs")
            with open(bad_volume, "wb") as f:
                f.write(volume)
            with open(bad_file, "wb") as f:
                f.write(pcd)
            result = image_info(bad_volume, bad_file, FIXTURE)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"image-info: {bad_volume}: volume header: Checksum: the header's words sum to", result.stderr)
        self.assertIn(f"image-info: {bad_file}: file 80CF7257-87AB-47F9-A3FE-D50B76D89541 at 0x0: "
                      "IntegrityCheck.Checksum.File:", result.stderr)
        self.assertIn("relocations: 2 (DIR64 2)", result.stdout)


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
