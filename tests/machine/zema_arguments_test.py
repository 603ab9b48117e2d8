"""The entry script refuses arguments it cannot use before it builds or runs anything."""
import os
import subprocess
import unittest

SOURCE_DIR = os.environ.get("ZEMA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def zema(*arguments):
    return subprocess.run([os.path.join(SOURCE_DIR, "zema"), *arguments], capture_output=True, text=True,
                          timeout=60)


class FuzzArguments(unittest.TestCase):
    def test_refused_with_usage_status_and_reason(self):
        cases = [
            (("fuzz", "vlan_find", "abc"), "SECONDS must be a whole number of seconds above 0, not 'abc'"),
            (("fuzz", "vlan_find", "0"), "not '0'"),
            (("fuzz", "vlan_find", "-5"), "unknown option '-5'"),
            (("fuzz", "--jobs", "two", "vlan_find", "5"), "--jobs must be a whole number above 0, not 'two'"),
            (("fuzz", "--jobs"), "--jobs needs a number"),
            (("fuzz", "vlan_find", "5", "extra"), "too many arguments"),
        ]
        for arguments, says in cases:
            with self.subTest(arguments=arguments):
                result = zema(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(says, result.stderr)
                # Refused before the build: nothing was fuzzed.
                self.assertNotIn("== fuzz", result.stdout)


if __name__ == "__main__":
    unittest.main()
