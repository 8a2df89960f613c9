#!/usr/bin/env python3
"""The tree checks of CI against planted violations, and the real tree passing them.
Usage: check_scripts_tests.py <source root> <build folder>"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT, BUILD = sys.argv[1], sys.argv[2]
SCRIPTS = os.path.join(ROOT, "scripts")


def run(script, *args):
    done = subprocess.run([os.path.join(SCRIPTS, script), *args], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def plant(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


class TreeChecks(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="tree-checks-")
        shutil.copy(os.path.join(ROOT, "README.md"), self.tree)
        shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), self.tree)

    def tearDown(self):
        shutil.rmtree(self.tree)

    def test_the_real_tree_passes(self):
        for script, args in (("check-layers", [ROOT]), ("check-file-changes", [ROOT]),
                             ("check-tests-registered", [BUILD, ROOT])):
            code, out = run(script, *args)
            self.assertEqual(code, 0, f"{script}: {out}")

    def test_an_include_upwards_is_refused(self):
        plant(self.tree, "volume/crypto.h", "#pragma once\n")
        plant(self.tree, "platform/win32/planted.cpp", '#include "volume/crypto.h"\n#include "platform/win32/win32.h"\n')
        plant(self.tree, "platform/win32/tests/planted_tests.cpp", '#include "volume/crypto.h"\n')
        plant(self.tree, "driver/ok.cpp", '#include "volume/crypto.h"\n')
        plant(self.tree, "unlisted/a.cpp", "int a;\n")
        code, out = run("check-layers", self.tree)
        self.assertEqual(code, 1, out)
        self.assertIn("platform/win32/planted.cpp:1: platform/win32 may not include volume/crypto.h", out)
        self.assertIn("unlisted/a.cpp: its folder has no row", out)
        self.assertNotIn("planted_tests.cpp", out)
        self.assertNotIn("driver/ok.cpp", out)
        self.assertEqual(out.count("\n"), 3, out)

    def test_the_volume_core_stays_below_its_client(self):
        plant(self.tree, "volume/client/driver_connection.h", "#pragma once\n")
        plant(self.tree, "platform/ui/wnd.h", "#pragma once\n")
        plant(self.tree, "volume/crypto.h", "#pragma once\n")
        plant(self.tree, "volume/format.cpp",
              '#include "volume/crypto.h"\n#include "volume/client/driver_connection.h"\n#include "platform/ui/wnd.h"\n')
        plant(self.tree, "volume/client/creation.cpp",
              '#include "volume/crypto.h"\n#include "volume/client/driver_connection.h"\n#include "platform/ui/wnd.h"\n')
        plant(self.tree, "volume/tests/format_tests.cpp", '#include "volume/client/driver_connection.h"\n')
        plant(self.tree, "driver/volumes.cpp", '#include "volume/crypto.h"\n#include "volume/client/driver_connection.h"\n')
        code, out = run("check-layers", self.tree)
        self.assertEqual(code, 1, out)
        self.assertIn("volume/format.cpp:2: volume may not include volume/client/driver_connection.h (volume/client)", out)
        self.assertIn("volume/format.cpp:3: volume may not include platform/ui/wnd.h (platform/ui)", out)
        self.assertIn("driver/volumes.cpp:2: driver may not include volume/client/driver_connection.h (volume/client)", out)
        self.assertNotIn("creation.cpp", out)
        self.assertNotIn("format_tests.cpp", out)
        self.assertEqual(out.count("\n"), 4, out)

    def test_a_file_change_outside_the_file_layer_is_refused(self):
        plant(self.tree, "shared/planted.cpp", "#include <unistd.h>\nvoid f(const char* p) { unlink(p); }\n")
        code, out = run("check-file-changes", self.tree)
        self.assertNotEqual(code, 0, out)
        self.assertIn("shared/planted.cpp", out)
        plant(self.tree, "shared/planted.cpp",
              "#include <unistd.h>\n// file-change: planted, and waived\nvoid f(const char* p) { unlink(p); }\n")
        code, out = run("check-file-changes", self.tree)
        self.assertEqual(code, 0, out)

    def test_an_unregistered_test_or_folder_is_found(self):
        plant(self.tree, "planted/CMakeLists.txt", "hv_add_gtest(planted_tests LABEL unit SOURCES a.cpp)\n")
        code, out = run("check-tests-registered", BUILD, self.tree)
        self.assertEqual(code, 1, out)
        self.assertIn("planted/CMakeLists.txt: test planted_tests is not registered", out)
        self.assertIn("planted/CMakeLists.txt: no build reaches this folder", out)

    def test_a_test_split_into_shards_counts_as_registered(self):
        plant(self.tree, "CMakeLists.txt", "set(HV_ALL_SUBDIRS planted)\n")
        plant(self.tree, "planted/CMakeLists.txt",
              "hv_add_gtest(split_tests LABEL unit SOURCES a.cpp SHARDS 2)\n"
              "hv_add_gtest(split LABEL unit SOURCES b.cpp)\n")
        build = os.path.join(self.tree, "build-planted")
        plant(build, "CTestTestfile.cmake", "add_test(split_tests/1 true)\nadd_test(split_tests/2 true)\n")
        code, out = run("check-tests-registered", build, self.tree)
        self.assertEqual(code, 1, out)
        self.assertIn("planted/CMakeLists.txt: test split is not registered", out)
        self.assertNotIn("split_tests", out)
        self.assertEqual(out.count("\n"), 2, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
