"""The window manager's liveness check, _NET_WM_PING, sent from outside the application.

GTK answers a ping from the UI thread, by sending the message back to the root window, so a ping
that goes unanswered means the UI thread is busy. Xlib through ctypes, so nothing needs building:
one display connection per Pinger, used only by the thread that owns it.
"""

import ctypes
import select
import threading
import time

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19
# Far from the X server times the window manager puts in its own pings.
FIRST_SERIAL = 0x7A000000


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class Pinger:
    """Pings one window, either once (ping) or every `interval` seconds in the background
    (start/stop), and keeps when each ping was sent and answered."""

    def __init__(self, display, window):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.window = window
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.protocols = _x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.ping_atom = _x11.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        # GTK sends the answer to the root window for the window manager; listen there too.
        _x11.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY)
        self.next_serial = FIRST_SERIAL
        self.sent = {}
        self.answered = {}
        self._stop = threading.Event()
        self._thread = None

    def close(self):
        if self._thread:
            self.stop()
        _x11.XCloseDisplay(self.dpy)

    def _send(self):
        serial = self.next_serial
        self.next_serial += 1
        event = _Event()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = self.window
        event.xclient.message_type = self.protocols
        event.xclient.format = 32
        event.xclient.data[:] = [self.ping_atom, serial, self.window, 0, 0]
        _x11.XSendEvent(self.dpy, self.window, 0, 0, ctypes.byref(event))
        _x11.XFlush(self.dpy)
        self.sent[serial] = time.monotonic()
        return serial

    def _read(self, timeout):
        ready, _, _ = select.select([_x11.XConnectionNumber(self.dpy)], [], [], timeout)
        now = time.monotonic()
        event = _Event()
        while _x11.XPending(self.dpy):
            _x11.XNextEvent(self.dpy, ctypes.byref(event))
            message = event.xclient
            if (event.type == CLIENT_MESSAGE and message.message_type == self.protocols and
                    message.data[0] == self.ping_atom and message.data[2] == self.window and
                    message.data[1] in self.sent):
                self.answered.setdefault(message.data[1], now)
        return ready

    def ping(self, timeout):
        """Sends one ping; True when the window answered it within `timeout` seconds."""
        serial = self._send()
        deadline = time.monotonic() + timeout
        while serial not in self.answered and time.monotonic() < deadline:
            self._read(max(0.0, deadline - time.monotonic()))
        return serial in self.answered

    def start(self, interval=0.005):
        def run():
            next_ping = time.monotonic()
            while not self._stop.is_set():
                if time.monotonic() >= next_ping:
                    self._send()
                    next_ping += interval
                self._read(max(0.0, next_ping - time.monotonic()))
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._thread = None

    def longest_silence(self, start, end):
        """The longest a ping sent between `start` and `end` waited for its answer, in seconds;
        a ping still unanswered counts until `end`."""
        waits = [self.answered.get(serial, end) - sent
                 for serial, sent in self.sent.items() if start <= sent <= end]
        return max(waits, default=0.0)
