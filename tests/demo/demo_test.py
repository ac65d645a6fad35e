#!/usr/bin/env python3
"""The demo without a display, as a newcomer on a headless machine runs it:
it must end with 0, report the entry whose first line reached the clipboard,
and leave a screenshot of the picker where it says.

The test is a child subreaper, so the daemons the demo leaves to PID 1 (the
gpg-agent it stops, the xclip servers its Xvfb ends) come back here and are
reaped.

Usage: demo_test.py DEMO_SCRIPT BUILD_DIR
"""

import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36


def reap_children():
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def main():
    demo, build = sys.argv[1:3]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    failures = []
    with tempfile.TemporaryDirectory(prefix="qdt", dir="/tmp") as work:
        screenshot = os.path.join(work, "shots", "picker.png")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["DEMO_SCREENSHOT"] = screenshot
        result = subprocess.run([demo, build], env=env, capture_output=True, text=True, timeout=150)
        reap_children()
        print(result.stdout, end="")
        print(result.stderr, end="", file=sys.stderr)
        if result.returncode != 0:
            failures.append(f"the demo exited {result.returncode}")
        if not re.search(r"the clipboard holds the first line of mail/work/(alice|bob)\n", result.stdout):
            failures.append("the demo did not report a mail/work entry in the clipboard")
        if f"screenshot of the picker: {screenshot}\n" not in result.stdout:
            failures.append("the demo did not say where the screenshot is")
        if os.path.exists(screenshot):
            size = subprocess.run(["identify", "-format", "%m %w %h", screenshot], capture_output=True,
                                  text=True).stdout.split()
            # The picker window's default size.
            if size != ["PNG", "440", "320"]:
                failures.append(f"the screenshot is {size}, not a 440x320 PNG of the picker")
        else:
            failures.append(f"no screenshot at {screenshot}")
        home = re.search(r"GnuPG home \((/tmp/qdemo\.[^/]+)/g\)", result.stdout)
        if not home:
            failures.append("the demo did not name its GnuPG home")
        elif os.path.exists(home.group(1)):
            failures.append(f"the demo left {home.group(1)} behind")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
