#!/usr/bin/env python3
"""scripts/run under a sandbox root: the run target's plan holds no test or benchmark, no
display means exit 2 and nothing started, and offscreen the program folder is laid out, the
driver service answers and the main program (once built) ends on SIGTERM.
Usage: run_script_tests.py <source root> <build folder>"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT, BUILD = sys.argv[1], sys.argv[2]
RUN = os.path.join(ROOT, "scripts", "run")
# What no program folder may hold: the tests, benchmarks and the test drivers.
NOT_RUN = re.compile(r"(_tests|_bench|bench/|test_driver|wrong_version|hv_testing)")


def ccache_dir():
    try:
        return subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


class Sandbox:
    """A test root of its own, as the C++ tests get it: HV_ROOT, HOME and the XDG folders."""

    def __init__(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="hv-test-"))
        os.chmod(self.root, 0o755)
        home = os.path.join(self.root, "home")
        env = dict(os.environ)
        cache = ccache_dir()
        if cache:
            env["CCACHE_DIR"] = cache  # the shared object cache, not one in the sandbox
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        env.update(HV_ROOT=self.root, HOME=home, XDG_CONFIG_HOME=home + "/.config",
                   XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
                   XDG_STATE_HOME=home + "/.local/state", XDG_RUNTIME_DIR=self.root + "/xdg-runtime",
                   HV_BUILD_DIR=BUILD, HV_RUN_DIR=self.root + "/suite", HV_JOBS=env.get("HV_JOBS", "3"))
        for folder in (".config", ".local/share", ".cache", ".local/state"):
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.env = env
        self.suite = env["HV_RUN_DIR"]

    def service(self, action, *names):
        done = subprocess.run([os.path.join(self.suite, "hv-driver-service"), action, *names], env=self.env,
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        # Both drivers the run started: the host ends with the last one, not with ours.
        if os.path.exists(os.path.join(self.box.suite, "hv-driver-service")):
            self.box.service("stop", "halvd10")
            self.box.service("stop")
        self.box.remove()

    def test_the_run_plan_holds_no_test_or_benchmark(self):
        clean = os.path.join(self.box.root, "build")
        done = subprocess.run(["cmake", "-S", ROOT, "-B", clean, "-G", "Ninja", "-DHV_BUILD_TESTS=ON"],
                              env=self.box.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        plan = subprocess.run(["ninja", "-C", clean, "-n", "run"], env=self.box.env, capture_output=True,
                              text=True)
        self.assertEqual(plan.returncode, 0, plan.stdout + plan.stderr)
        steps = plan.stdout.splitlines()
        self.assertEqual([s for s in steps if NOT_RUN.search(s)], [])
        for program in ("bin/Vornash", "bin/Vantrick", "bin/Satchmake", "bin/QuovanBurn", "bin/kernel-host",
                        "bin/marrowin.sys", "bin/libQPNComponents.so", "bin/libHV_UIEXT.so", "bin/libHVRes.so",
                        "bin/hv-driver-service"):
            self.assertTrue(any(s.endswith(program) for s in steps), program)

    def test_without_a_display_it_says_so_and_starts_nothing(self):
        done = subprocess.run([RUN], env=self.box.env, capture_output=True, text=True, timeout=1800)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("the suite needs a desktop session", done.stderr)
        self.assertIn("QT_QPA_PLATFORM=offscreen", done.stderr)
        self.assertFalse(os.path.exists(self.box.suite))

    def test_as_plain_root_it_says_what_to_do_before_starting_anything(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the refusal is for plain root")
        env = {k: v for k, v in self.box.env.items() if k not in ("HV_ROOT", "SUDO_USER", "SUDO_UID", "SUDO_GID")}
        env.update(QT_QPA_PLATFORM="offscreen", HV_BUILD_DIR=os.path.join(self.box.root, "no-build"))
        # Bounded: were the refusal gone, the script would go on to set up and build.
        done = subprocess.run(["timeout", "60", RUN], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("the suite does not run as root", done.stderr)
        self.assertIn("desktop's user", done.stderr)
        self.assertIn("Nothing was started", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(self.box.root, "no-build")))
        self.assertFalse(os.path.exists(self.box.suite))

    def test_offscreen_it_lays_out_the_folder_starts_the_service_and_the_program(self):
        env = dict(self.box.env, QT_QPA_PLATFORM="offscreen")
        proc = subprocess.Popen([RUN, "-s"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 1800
        plinthar = os.path.join(self.box.suite, "Plinthar")
        # Until the script has become the main program (it execs it) or ended.
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{proc.pid}/exe") == plinthar:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        names = set(os.listdir(self.box.suite)) if os.path.isdir(self.box.suite) else set()
        for name in ("Vornash", "Vantrick", "Satchmake", "QuovanBurn", "kernel-host", "marrowin.sys",
                     "libQPNComponents.so", "libHV_UIEXT.so", "libHVRes.so", "libBVAddRes.so", "HELP",
                     "DVDBurn_Autorun", "hv-driver-service"):
            self.assertIn(name, names)
        self.assertEqual([n for n in names if NOT_RUN.search(n)], [])

        code, status = self.box.service("status")
        if os.geteuid() == 0:
            self.assertEqual(code, 0, status)  # the host answers through the service layer
        elif code != 0:
            print(f"note: the driver service did not start for an ordinary user: {status}", file=sys.stderr)

        if not os.path.exists(plinthar):
            out, _ = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 1, out)
            self.assertIn("the main program is not built yet", out)
            return
        # The main program stays up, and SIGTERM ends it (after dismounting everything).
        time.sleep(2)
        # (its output is read only once it has ended: reading a running program's pipe waits)
        if proc.poll() is not None:
            self.fail(proc.stdout.read() if proc.stdout else "")
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=120)
        self.assertIsNotNone(proc.returncode)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
