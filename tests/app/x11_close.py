#!/usr/bin/env python3
"""Asks an X11 window to close, as a window manager's close button does.

Sends WM_DELETE_WINDOW through the WM_PROTOCOLS client message. Xvfb has no
window manager and xdotool (in Debian 12) cannot send it, so this speaks the
few X11 requests it needs over the display's socket.
Usage: x11_close.py WINDOW_ID   (DISPLAY names the display, e.g. ":99")
"""
import os
import socket
import struct
import sys


PATIENCE = 60  # seconds for an answer of the X server: only a hang takes that long


def pad(n):
    return (4 - n % 4) % 4


class Display:
    def __init__(self, name):
        number = name.split(":")[1].split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise SystemExit("x11_close: connection refused by the X server")
        self._read(struct.unpack_from("<H", head, 6)[0] * 4)

    def _read(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except TimeoutError:
                raise SystemExit(f"x11_close: no answer from the X server within {PATIENCE} s") from None
            if not chunk:
                raise SystemExit("x11_close: X server closed the connection")
            data += chunk
        return data

    def _reply(self):
        data = self._read(32)
        if data[0] == 0:
            raise SystemExit(f"x11_close: X error {data[1]}")
        extra = struct.unpack_from("<I", data, 4)[0] * 4 if data[0] == 1 else 0
        return data + self._read(extra)

    def intern_atom(self, name):
        raw = name.encode()
        length = (8 + len(raw) + pad(len(raw))) // 4
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, length, len(raw)) + raw + b"\0" * pad(len(raw)))
        return struct.unpack_from("<I", self._reply(), 8)[0]

    def send_delete(self, window, protocols, delete):
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        # Empty event mask: the event goes to the client that made the window.
        self.sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)

    def sync(self):
        self.sock.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus: a round trip
        self._reply()


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    display = Display(os.environ["DISPLAY"])
    protocols = display.intern_atom("WM_PROTOCOLS")
    delete = display.intern_atom("WM_DELETE_WINDOW")
    display.send_delete(int(sys.argv[1], 0), protocols, delete)
    display.sync()


if __name__ == "__main__":
    main()
