#!/usr/bin/env python3
"""quillet end to end under Xvfb, with a real gpg-agent, a real `pass`
store, real xclip and the real GTK picker.

Usage: picker_e2e.py QUILLET CLOSE_HELPER CASE
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig  # noqa: E402

ENTRIES = {
    "mail/work": "work-pass\nuser: alice\nurl: https://mail.example\n",
    "mail/home": "home-pass\n",
    "bank": "bank-pass\npin: 1234\n",
}

MESSAGE_X = ("Native X11 automatic paste requires --paste; select an entry to copy manually, "
             "or relaunch with --paste.")
MESSAGE_S = ("quillet supports the tested Hyprland and Sway setups and native X11 with --paste; "
             "this session could not be verified, so nothing was copied or typed.")
X11 = {"XDG_SESSION_TYPE": "x11"}
APPLICATION_ID = "io.quillet.Picker"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def finish(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


def open_picker(rig, *args, env=X11, **kwargs):
    process = rig.start_quillet(*args, env=env, **kwargs)
    window = rig.find_window("Pass picker", timeout=45)
    if window is None:
        process.kill()
        _, _, err = finish(process)
        raise Failure("the picker window did not appear; stderr:\n" + err)
    # The store is tiny: one poll tick completes the walk.
    time.sleep(0.3)
    return process, window


def gl_libraries(pid):
    """The GL driver libraries mapped into a process."""
    with open(f"/proc/{pid}/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return sorted(p for p in paths if "_dri.so" in p or re.search(r"/lib(EGL|GLX)_mesa", p))


def case_clipboard_mode(rig):
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipboard=2")
    # The picker starts without GL: no driver is loaded for a list of text rows.
    check(gl_libraries(process.pid) == [], f"GL drivers loaded: {gl_libraries(process.pid)}")
    rig.type("mail wo")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "work-pass") == "work-pass", "password in the clipboard")
    check(rig.wait_selection("primary", "work-pass") == "work-pass", "password in the primary selection")
    status, _, err = finish(process)
    check(status == 0, f"exit status {status}; stderr:\n{err}")
    check(rig.selection("clipboard") == "", "clipboard cleared after the delay")
    check(rig.selection("primary") == "", "primary selection cleared after the delay")
    check(err == "", f"nothing on standard error, got:\n{err}")


def case_best_match_without_selection(rig):
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipboard=1")
    rig.type("home")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "home-pass") == "home-pass", "best match copied")
    status, _, err = finish(process)
    check(status == 0, f"exit status {status}: {err}")


def case_arrow_keys_choose_row(rig):
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipboard=1")
    # Rows by name: bank, mail/home, mail/work. Down Down Down Up: mail/home.
    rig.key("Down", "Down", "Down", "Down", "Up")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "home-pass") == "home-pass", "the selected row is chosen")
    status, _, err = finish(process)
    check(status == 0, f"exit status {status}: {err}")


def case_click_chooses_row(rig):
    rig.make_store(ENTRIES)
    process, window = open_picker(rig, "--clipboard=1")
    # Rows by name: bank, mail/home, mail/work; the second row is about
    # 116 pixels from the window's top.
    rig.x("xdotool", "mousemove", "--window", window, "120", "116", "click", "1")
    check(rig.wait_selection("clipboard", "home-pass") == "home-pass", "a single click chooses its row")
    status, _, err = finish(process)
    check(status == 0, f"exit status {status}: {err}")


def case_ctrl_c_copies_whole_entry(rig):
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipboard=90", "--copy-delay=2")
    rig.type("bank")
    rig.key("ctrl+c")
    whole = ENTRIES["bank"]
    check(rig.wait_selection("clipboard", whole) == whole, "whole entry in the clipboard")
    check(rig.wait_selection("primary", whole) == whole, "whole entry in the primary selection")
    started = time.monotonic()
    status, _, err = finish(process)
    check(status == 0, f"exit status {status}: {err}")
    check(time.monotonic() - started < 60, "the copy delay, not the clipboard delay, applies")
    check(rig.selection("clipboard") == "", "cleared after --copy-delay")


def case_escape_and_close_deliver_nothing(rig):
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipboard=1")
    rig.type("bank")
    rig.key("Escape")
    status, _, err = finish(process, timeout=60)
    check(status == 0 and err == "", f"Escape: status {status}, stderr {err!r}")
    check(rig.selection("clipboard") == "", "Escape copies nothing")

    process, window = open_picker(rig, "--clipboard=1")
    rig.close_window(window)
    status, _, err = finish(process, timeout=60)
    check(status == 0 and err == "", f"close: status {status}, stderr {err!r}")
    check(rig.selection("clipboard") == "", "closing copies nothing")


def case_failed_index_chooses_nothing(rig):
    rig.make_store(ENTRIES)
    # 200 entries at the top, then a directory holding a name that is not
    # UTF-8: the walk fails after its first batch of 128 was sent.
    for i in range(200):
        with open(os.path.join(rig.store, f"e{i:03}.gpg"), "wb") as f:
            f.write(b"x")
    os.mkdir(os.path.join(rig.store, "zz"))
    with open(os.path.join(rig.store.encode(), b"zz", b"\xff.gpg"), "wb") as f:
        f.write(b"x")
    process, _ = open_picker(rig, "--clipboard=1")
    rig.key("Return")
    rig.key("ctrl+c")
    time.sleep(0.5)
    check(rig.window_visible("Pass picker"), "the window stays open")
    check(process.poll() is None, "quillet still runs")
    check(rig.selection("clipboard") == "", "nothing copied")
    rig.key("Escape")
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")


def case_decryption_failure_keeps_window(rig):
    rig.make_store(ENTRIES)
    # An entry for a key whose secret part the agent does not hold.
    other = rig.make_key("other <other@quillet.invalid>")
    rig.gpg("--yes", "--delete-secret-keys", other)
    rig.pass_cmd("init", "-p", "foreign", other)
    rig.pass_cmd("insert", "-m", "foreign/site", stdin=b"unreachable\n")
    process, _ = open_picker(rig, "--clipboard=1")
    rig.type("foreign")
    rig.key("Return")
    time.sleep(0.5)
    check(rig.window_visible("Pass picker"), "the window stays open after a failed decryption")
    check(process.poll() is None, "quillet still runs")
    check(rig.selection("clipboard") == "", "nothing copied")
    # The window still works: choose another entry.
    rig.key("ctrl+a", "BackSpace")
    rig.type("bank")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "bank-pass") == "bank-pass", "a later choice succeeds")
    status, _, err = finish(process)
    check(status == 0, f"status {status}: {err}")


def refusal(rig, env, message):
    process = rig.start_quillet(env=env)
    dialog = rig.find_window("quillet", timeout=45)
    if dialog is None:
        running = process.poll() is None
        process.kill()
        status, _, err = finish(process)
        raise Failure(f"no error window titled quillet (quillet {'still running' if running else 'had exited'}, "
                      f"status {status}); windows: {rig.window_names()}; stderr:\n{err}")
    check(not rig.window_visible("Pass picker"), "the picker never opens")
    rig.close_window(dialog)
    status, _, err = finish(process, timeout=60)
    check(status == 0, f"exit status {status}")
    check(err == f"quillet: {message}\n", f"stderr {err!r}")


def wm_class(rig, window):
    """A window's WM_CLASS as xprop prints it: "instance", "class"."""
    out = rig.x("xprop", "-id", window, "WM_CLASS", check=False).stdout.strip()
    return out.split(" = ", 1)[1] if " = " in out else out


def case_application_id(rig):
    """The picker and the error window carry the application id, so one
    window rule of the user's window manager matches both."""
    rig.make_store(ENTRIES)
    process, picker = open_picker(rig, "--clipboard=1")
    picker_class = wm_class(rig, picker)
    rig.key("Escape")
    finish(process)
    process = rig.start_quillet(env=X11)
    dialog = rig.find_window("quillet", timeout=45)
    dialog_class = wm_class(rig, dialog) if dialog else None
    if dialog:
        rig.close_window(dialog)
    finish(process)
    want = f'"{APPLICATION_ID}", "{APPLICATION_ID}"'
    check(picker_class == want, f"picker WM_CLASS {picker_class}")
    check(dialog_class == want, f"error window WM_CLASS {dialog_class}")


def case_refusals(rig):
    refusal(rig, X11, MESSAGE_X)
    refusal(rig, {"XDG_SESSION_TYPE": None}, MESSAGE_S)


def case_wayland_clipboard_tool(rig):
    """The Wayland clipboard path with a recording wl-copy first on PATH (the
    picker itself runs on Xvfb)."""
    rig.make_store(ENTRIES)
    bin_dir = os.path.join(rig.dir, "bin")
    os.mkdir(bin_dir)
    log = os.path.join(rig.dir, "wl-copy.log")
    # The stand-ins keep what each selection holds, so that the clearing
    # after the delay can read it back.
    pick_held = ("held=" + os.path.join(rig.dir, "held-") + "clipboard\n"
                 "case \" $* \" in *\" -p \"*) held=" + os.path.join(rig.dir, "held-") + "primary ;; esac\n")
    with open(os.path.join(bin_dir, "wl-copy"), "w") as tool:
        tool.write("#!/bin/sh\n"
                   "data=$(cat)\n"
                   f"printf '%s [%s]\\n' \"$*\" \"$data\" >>{log}\n" + pick_held +
                   "case \"$*\" in *--clear*) rm -f \"$held\" ;; *) printf '%s' \"$data\" >\"$held\" ;; esac\n")
    with open(os.path.join(bin_dir, "wl-paste"), "w") as tool:
        tool.write("#!/bin/sh\n" + pick_held + "exec cat \"$held\"\n")
    for name in ("wl-copy", "wl-paste"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    env = {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-test"}
    process, _ = open_picker(rig, "--clipboard=1", env=env, path_prefix=bin_dir)
    rig.type("mail wo")
    rig.key("Return")
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    with open(log) as f:
        calls = f.read().splitlines()
    check(calls == ["--sensitive -n [work-pass]", "--sensitive -n -p [work-pass]", "--clear []", "--clear -p []"],
          f"wl-copy calls {calls}")

    # Without wl-copy (GnuPG still on PATH): the text once per attempt, then N.
    gnupg_only = os.path.join(rig.dir, "gnupg-only")
    os.mkdir(gnupg_only)
    for tool in ("gpg", "gpgconf"):
        os.symlink(shutil.which(tool), os.path.join(gnupg_only, tool))
    process, _ = open_picker(rig, "--clipboard=1", env={**env, "PATH": gnupg_only})
    rig.type("bank")
    rig.key("Return")
    dialog = rig.find_window("quillet", timeout=45)
    check(dialog is not None, "the failure is shown in a window")
    rig.close_window(dialog)
    status, _, err = finish(process)
    missing = ("quillet: wl-copy not found (No such file or directory (os error 2)); "
               "install wl-clipboard for clipboard mode\n")
    check(err == missing * 2 + "quillet: The password was not delivered to the original window; "
          "nothing was delivered.\n", f"stderr {err!r}")


# Entries with fields and one-time codes. The TOTP key is RFC 4648's
# "Hello!\xde\xad\xbe\xef" example.
OTP_SECRET = "JBSWY3DPEHPK3PXP"
FIELD_ENTRIES = {
    **ENTRIES,
    "otp/site": ("otp-pass\nUsername: carol\n"
                 f"otpauth://totp/Site:carol?secret={OTP_SECRET}&issuer=Site&algorithm=SHA256&digits=8&period=30\n"),
    "otp/counter": "counter-pass\notpauth://hotp/Site:dave?secret=JBSWY3DPEHPK3PXP&counter=4\n",
}


def oathtool_code(unix_time):
    """The code that oathtool computes for the otp/site entry at a time."""
    out = subprocess.run(["oathtool", "--totp=sha256", "--digits=8", "--time-step-size=30s", "--base32",
                          "--now", f"@{unix_time}", OTP_SECRET], stdout=subprocess.PIPE, check=True, text=True)
    return out.stdout.strip()


def case_otp_matches_oathtool(rig):
    rig.make_store(FIELD_ENTRIES)
    process, _ = open_picker(rig, "--clipboard=2", "--otp")
    rig.type("otp site")
    before = int(time.time())
    rig.key("Return")
    code = ""
    deadline = time.monotonic() + 30
    while not re.fullmatch(r"\d{8}", code) and time.monotonic() < deadline:
        time.sleep(0.05)
        code = rig.selection("clipboard")
    after = int(time.time())
    # The code was made between the two readings of the clock: it is
    # oathtool's code of one of the 30-second steps in between.
    steps = range(before // 30, after // 30 + 1)
    expected = {oathtool_code(step * 30) for step in steps}
    check(code in expected, f"code {code!r}, oathtool gives {sorted(expected)} for steps {list(steps)}")
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(rig.selection("clipboard") == "", "cleared after the delay")


def choose_item(rig, query, item, copied, what):
    """Opens the picker, types the query, lists the entry's items with Tab,
    filters them to `item` and copies it with Return."""
    process, _ = open_picker(rig, "--clipboard=1")
    rig.type(query)
    rig.key("Tab")
    time.sleep(0.3)
    rig.type(item)
    rig.key("Return")
    check(rig.wait_selection("clipboard", copied) == copied, what)
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")


def case_item_list(rig):
    rig.make_store(FIELD_ENTRIES)
    # Tab lists the entry's items; typing filters them; Return copies the one.
    choose_item(rig, "bank", "pin", "1234", "the pin field copied")
    # The login item of an entry whose login key is "Username".
    choose_item(rig, "otp site", "login", "carol", "the login copied")

    # Escape leaves the items for the entries, with the query kept.
    process, _ = open_picker(rig, "--clipboard=1")
    rig.type("bank")
    rig.key("Tab")
    time.sleep(0.3)
    rig.key("Escape")
    time.sleep(0.2)
    check(process.poll() is None, "Escape in the item list does not end quillet")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "bank-pass") == "bank-pass", "the entries are back with their query")
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")


def case_autotype_in_clipboard_mode(rig):
    rig.make_store(FIELD_ENTRIES)
    process, _ = open_picker(rig, "--clipboard=1", "--autotype")
    rig.type("mail wo")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "work-pass") == "work-pass", "the password alone is copied")
    status, _, err = finish(process)
    check(status == 0, f"status {status}")
    check(err == "quillet: autotype in clipboard mode copies the password alone; the login is not copied.\n",
          f"stderr {err!r}")


def case_missing_items_keep_the_window(rig):
    rig.make_store(FIELD_ENTRIES)
    # --otp on an entry without a one-time code, then on one with a
    # counter-based (hotp) URI: the status line says why, nothing is copied,
    # and the window stays for another choice.
    process, _ = open_picker(rig, "--clipboard=1", "--otp")
    for query in ("bank", "otp counter"):
        rig.key("ctrl+a", "BackSpace")
        rig.type(query)
        rig.key("Return")
        time.sleep(0.5)
        check(rig.window_visible("Pass picker"), f"{query}: the window stays open")
        check(process.poll() is None, f"{query}: quillet still runs")
        check(rig.selection("clipboard") == "", f"{query}: nothing copied")
    # Another entry can still be chosen.
    rig.key("ctrl+a", "BackSpace")
    rig.type("otp site")
    rig.key("Return")
    code = ""
    deadline = time.monotonic() + 30
    while not re.fullmatch(r"\d{8}", code) and time.monotonic() < deadline:
        time.sleep(0.05)
        code = rig.selection("clipboard")
    check(re.fullmatch(r"\d{8}", code) is not None, f"a later choice copies its code, got {code!r}")
    status, _, err = finish(process)
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")


def case_no_store_says_so(rig):
    """Without a store the picker still opens, says why in its list and on
    standard error, and ends as usual."""
    home = os.path.join(rig.dir, "h")
    a_file = os.path.join(rig.dir, "not-a-directory")
    with open(a_file, "w") as f:
        f.write("x")
    missing = os.path.join(home, ".password-store")
    rows = [
        ({"PASSWORD_STORE_DIR": None}, f"No password store at {missing}. Make one there with pass init GPG-ID, "
                                       "or set PASSWORD_STORE_DIR to your store's directory."),
        ({"PASSWORD_STORE_DIR": a_file}, f"No password store at {a_file}: it is not a directory. Set "
                                         "PASSWORD_STORE_DIR to your store's directory, or make a store with "
                                         "pass init GPG-ID."),
        ({"PASSWORD_STORE_DIR": ""}, "No password store: PASSWORD_STORE_DIR is set but empty. Unset it to use "
                                     "~/.password-store, or set it to your store's directory; pass init GPG-ID "
                                     "makes a new store."),
    ]
    for env, message in rows:
        process, _ = open_picker(rig, "--clipboard=1", env={**X11, **env})
        rig.key("Return")
        time.sleep(0.3)
        check(process.poll() is None, f"{env}: Enter without a store ends nothing")
        rig.key("Escape")
        status, _, err = finish(process)
        check(status == 0, f"{env}: exit status {status}")
        check(err == f"quillet: {message}\n", f"{env}: stderr {err!r}")


def case_help_and_version_open_no_window(rig):
    """With a display and a session quillet could use, --help and --version
    still only print: no window appears and no session is looked at."""
    for args, first_line in ((["--help"], "Usage: quillet [OPTION]..."), (["-h", "--paste"], "Usage: quillet [OPTION]..."),
                             (["--clipboard", "--version"], "quillet ")):
        process = rig.start_quillet(*args, env=X11)
        status, out, err = finish(process, timeout=30)
        check(status == 0 and err == "", f"{args}: status {status}, stderr {err!r}")
        check(out.startswith(first_line), f"{args}: printed {out!r}")
        named = [name for name in rig.window_names() if name]
        check(named == [], f"{args}: windows appeared: {named}")
    # An unknown argument is named and otherwise ignored: the picker opens.
    rig.make_store(ENTRIES)
    process, _ = open_picker(rig, "--clipbaord", "--clipboard=1")
    rig.type("bank")
    rig.key("Return")
    check(rig.wait_selection("clipboard", "bank-pass") == "bank-pass", "the run goes on without the argument")
    status, _, err = finish(process)
    check(status == 0, f"status {status}")
    check(err == "quillet: ignoring unrecognised argument --clipbaord (quillet --help lists the options)\n",
          f"stderr {err!r}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__ + "cases: " + " ".join(CASES), file=sys.stderr)
        return 2
    rig = Rig(sys.argv[1], sys.argv[2])
    try:
        rig.start_x()
        CASES[sys.argv[3]](rig)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        rig.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
