#!/usr/bin/python3
# A GTK 3 login window for the tests that type into real applications
# (real_apps.cpp), run through Xwayland: two entries (Tab moves from the
# first to the second, Enter in either submits, Escape clears both and the
# submission and puts the focus back in the first). It reports as the test
# page does, in its window title: "qf u=USER;p=PASSWORD;s=SUBMITTED;f=FOCUS;"
# with both texts as the hexadecimal of their UTF-8.
import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="qf")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    user = Gtk.Entry()
    password = Gtk.Entry(visibility=False)
    box.pack_start(user, False, False, 0)
    box.pack_start(password, False, False, 0)
    window.add(box)
    submitted = [0]

    def report(*_):
        focus = window.get_focus()
        which = "u" if focus is user else "p" if focus is password else "-"
        window.set_title("qf u=%s;p=%s;s=%d;f=%s;" % (user.get_text().encode().hex(),
                                                       password.get_text().encode().hex(), submitted[0], which))

    def submit(*_):
        submitted[0] = 1
        report()

    def key(_, event):
        if event.keyval != Gdk.KEY_Escape:
            return False
        user.set_text("")
        password.set_text("")
        submitted[0] = 0
        user.grab_focus()
        report()
        return True

    for entry in (user, password):
        entry.connect("changed", report)
        entry.connect("activate", submit)
        entry.connect("notify::has-focus", report)
    window.connect("key-press-event", key)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    user.grab_focus()
    report()
    Gtk.main()


if __name__ == "__main__":
    main()
