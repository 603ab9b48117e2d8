"""The verdict of a boot comes from its console text alone: these logs are what a boot can end as."""

import unittest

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
