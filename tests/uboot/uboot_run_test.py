"""The verdict of a boot comes from its console text alone: these logs are what a boot can end as."""

import json
import tempfile
import unittest
from pathlib import Path

import uboot_run

IMAGES = ["pcd_driver", "s3_resume_module"]
BOOT1 = uboot_run.expected_checks(IMAGES, 1)
NOISE = "U-Boot 2023.01\r\nHit any key to stop autoboot:  2  1  0 \r\nBooting /uboot_check.efi\r\n"


def console(*markers: str) -> str:
    return NOISE + "".join(f"@zema {m}\r\n" for m in markers) + "resetting ...\r\n"


ALL_PASS = ["start boot=1", *(f"pass {c}" for c in BOOT1), "done boot=1"]


class JudgeConsole(unittest.TestCase):
    def test_complete_boot_passes_every_check(self):
        verdict = uboot_run.judge_console(console(*ALL_PASS), BOOT1, 1)
        self.assertTrue(verdict.ok(), verdict.failed)
        self.assertEqual(sorted(verdict.passed), sorted(BOOT1))

    def test_marker_after_other_output_on_the_same_line(self):
        # The core's terminal probe can precede the first marker on its line.
        text = console(*ALL_PASS).replace("@zema start", "\x1b7\x1b[r\x1b[6n\x1b8@zema start")
        self.assertTrue(uboot_run.judge_console(text, BOOT1, 1).ok())

    def test_pending_check_is_neither_passed_nor_failed(self):
        pending = "pending start:pcd_driver status=0x800000000000000E no volume yet"
        markers = [pending if m == "pass start:pcd_driver" else m for m in ALL_PASS]
        verdict = uboot_run.judge_console(console(*markers), BOOT1, 1)
        self.assertTrue(verdict.ok(), verdict.failed)
        self.assertNotIn("start:pcd_driver", verdict.passed)
        self.assertEqual(verdict.pending, ["start:pcd_driver: status=0x800000000000000E no volume yet"])

    def test_failing_boots(self):
        cases = [
            # (what happened, console markers, text a failure must carry)
            ("crash after two checks", ALL_PASS[:3], "did not finish"),
            ("the application never ran", [], "never started"),
            ("a check fails", [m.replace("pass start:pcd_driver", "fail start:pcd_driver status=0x8000000E")
                               for m in ALL_PASS], "start:pcd_driver: status=0x8000000E"),
            ("a check is missing", [m for m in ALL_PASS if m != "pass load:s3_resume_module"],
             "load:s3_resume_module: no marker"),
            ("a check reported twice", ALL_PASS[:3] + ALL_PASS[2:], "reported twice"),
            ("a check the runner does not know", ALL_PASS[:-1] + ["pass extra", "done boot=1"], "extra: not a check"),
            ("an unknown check pending", ALL_PASS[:-1] + ["pending extra status=0x1 why", "done boot=1"],
             "extra: not a check"),
            ("the load options did not arrive", [m.replace("boot=1", "boot=2") for m in ALL_PASS], "boot 1 expected"),
        ]
        for what, markers, needle in cases:
            with self.subTest(what):
                verdict = uboot_run.judge_console(console(*markers), BOOT1, 1)
                self.assertFalse(verdict.ok())
                self.assertTrue(any(needle in f for f in verdict.failed), verdict.failed)


class ExpectedChecks(unittest.TestCase):
    def test_boots_differ_in_the_preference_and_variable_checks(self):
        images = ["pcd_driver", "platform_settings_driver", "s3_resume_module"]
        first, second = (set(uboot_run.expected_checks(images, boot)) for boot in (1, 2))
        self.assertEqual(first - second, {"preference-none", "preference-store", "variable-store"})
        self.assertEqual(second - first, {"preference-applied", "variable-kept"})
        self.assertNotIn("start:s3_resume_module", first)
        self.assertTrue({"pcd-get", "pcd-set", "hii:platform_settings_driver"} <= first)

    def test_package_checks_of_every_driver_with_forms(self):
        images = ["health_manager_driver", "platform_settings_driver", "vlan_config_driver"]
        checks = uboot_run.expected_checks(images, 1)
        for name in images:
            for kind in ("hii", "strings", "title", "languages"):
                with self.subTest(f"{kind}:{name}"):
                    self.assertEqual(checks.count(f"{kind}:{name}"), 1)
        # The VLAN driver's list is registered only once a controller is connected.
        self.assertLess(checks.index("connect:vlan_config_driver"), checks.index("hii:vlan_config_driver"))
        self.assertNotIn("connect:vlan_config_driver", uboot_run.expected_checks(images[:2], 1))
        # This core cannot remove a list NewString grew: the driver is stopped before a VLAN is listed.
        self.assertLess(checks.index("disconnect:vlan_config_driver"), checks.index("vlan-refresh"))
        self.assertLess(checks.index("reconnect:vlan_config_driver"), checks.index("vlan-refresh"))


class TokenDefaults(unittest.TestCase):
    def write(self, dxe):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = Path(folder.name) / "tokens.json"
        path.write_text(json.dumps({"dxe": dxe}))
        return path

    def test_defaults_of_the_checked_tokens(self):
        path = self.write([{"number": 41, "default": 600}, {"number": 40, "default": 800},
                           {"number": 49, "default": False}, {"number": 50, "kind": "variable", "default": 7},
                           {"keyed": True, "default": 0}])
        self.assertEqual(uboot_run.token_defaults(path), {40: 800, 41: 600, 50: 7})

    def test_defaults_reach_the_load_options(self):
        first = uboot_run.boot_commands(2, {41: 600, 40: 800}).splitlines()[0]
        self.assertEqual(first, "setenv bootargs boot=2 pcd40=800 pcd41=600")

    def test_missing_token_is_named(self):
        path = self.write([{"number": 40, "default": 800}, {"number": 50, "default": 7}])
        with self.assertRaisesRegex(RuntimeError, "no DXE token 41"):
            uboot_run.token_defaults(path)

    def test_checks_token_file(self):
        # The platform's 800x600 and the probe token's default, as the checks' token file states them.
        self.assertEqual(uboot_run.token_defaults(uboot_run.CHECKS_TOKENS), {40: 800, 41: 600, 50: 1234567})

    def test_checks_token_file_keeps_the_platform_tokens(self):
        # pcd_driver and platform_settings_driver run on the checks' databases: every platform
        # token must be there unchanged.
        def tokens(path):
            data = json.loads(path.read_text())
            return {(phase, e["name"]): e for phase in ("pei", "dxe") for e in data[phase]}
        platform = tokens(Path(__file__).resolve().parents[2] / "platform" / "pcd_tokens.json")
        checks = tokens(uboot_run.CHECKS_TOKENS)
        for key, entry in platform.items():
            with self.subTest(key):
                self.assertEqual(checks.get(key), entry)
        self.assertEqual([e["kind"] for k, e in checks.items() if k not in platform], ["variable"])


class SseScan(unittest.TestCase):
    def test_instructions(self):
        cases = [
            ("140001000: 0f 57 c0                    \txorps\t%xmm0, %xmm0", True),
            ("140001004: 66 48 0f 6e c0             \tmovq\t%rax, %xmm0", True),
            ("140001004: c5 fc 28 c1                \tvmovaps\t%ymm1, %ymm0", True),
            ("140001010: 0f ae 14 24                \tldmxcsr\t(%rsp)", True),
            ("140001008: 48 89 c1                   \tmovq\t%rax, %rcx", False),
            ("14000100b: f3 aa                      \trep\t\tstosb\t%al, %es:(%rdi)", False),
            ("0000000140001000 <.text>:", False),
        ]
        for line, sse in cases:
            with self.subTest(line):
                self.assertEqual(bool(uboot_run.sse_instructions(line)), sse)


if __name__ == "__main__":
    unittest.main()
