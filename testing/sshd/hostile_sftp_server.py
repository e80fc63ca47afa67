"""An SSH server whose SFTP subsystem (version 3, spoken here over the channel) serves folders
that never end. Any password logs in; the user name picks the folder every path shows:
  endless  a listing that never reaches its end (files f0, f1, ...),
  deep     one subfolder "d" in every folder, without end,
  wide     5000 subfolders in every folder.
Or every path is one file of FILE_BYTES bytes (byte i is i % 251), read in pieces:
  short    each read answered with at most 4095 bytes,
  bigger   its size reported ten times too large,
  smaller  its size reported as 1000.
Removals and everything else succeed without touching anything. Prints its port."""
import socket
import struct
import sys
import threading

import paramiko

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ = 3, 4, 5
FXP_LSTAT, FXP_FSTAT = 7, 8
FXP_OPENDIR, FXP_READDIR, FXP_REMOVE = 11, 12, 13
FXP_RMDIR, FXP_REALPATH, FXP_STAT = 15, 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_FAILURE = 0, 1, 4
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_ACMODTIME = 1, 4, 8
DIR_MODE, FILE_MODE = 0o40755, 0o100644
FILE_BYTES = 300000
FILE_DATA = bytes(i % 251 for i in range(FILE_BYTES))
FILE_MODES = {"short": FILE_BYTES, "bigger": FILE_BYTES * 10, "smaller": 1000}


def u32(n):
    return struct.pack(">I", n)


def text(b):
    return u32(len(b)) + b


def attrs(mode, size=0):
    return u32(ATTR_SIZE | ATTR_PERMISSIONS | ATTR_ACMODTIME) + struct.pack(">Q", size) + u32(mode) + u32(0) + u32(0)


class Session:
    def __init__(self, chan, mode):
        self.chan, self.mode = chan, mode
        self.dirs = {}  # handle -> entries sent so far
        self.next = 0

    def recv(self, n):
        out = b""
        while len(out) < n:
            got = self.chan.recv(n - len(out))
            if not got:
                raise EOFError
            out += got
        return out

    def send(self, kind, body):
        self.chan.sendall(u32(len(body) + 1) + bytes([kind]) + body)

    def status(self, rid, code):
        self.send(FXP_STATUS, u32(rid) + u32(code) + text(b"") + text(b""))

    def names(self, rid, items):
        body = u32(rid) + u32(len(items))
        for name, mode in items:
            body += text(name) + text(name) + attrs(mode)  # the long name kept short: less to send
        self.send(FXP_NAME, body)

    def readdir(self, rid, handle):
        sent = self.dirs.get(handle)
        if sent is None:
            return self.status(rid, FX_FAILURE)
        if self.mode == "endless":
            items = [(b"f%d" % i, FILE_MODE) for i in range(sent, sent + 1000)]
        elif self.mode == "deep":
            items = [(b"d", DIR_MODE)] if sent == 0 else []
        else:
            items = [(b"d%d" % i, DIR_MODE) for i in range(sent, min(sent + 500, 5000))]
        if not items:
            return self.status(rid, FX_EOF)
        self.dirs[handle] = sent + len(items)
        self.names(rid, items)

    def serve(self):
        length, = struct.unpack(">I", self.recv(4))
        self.recv(length)  # INIT and its version
        self.send(FXP_VERSION, u32(3))
        while True:
            length, = struct.unpack(">I", self.recv(4))
            packet = self.recv(length)
            kind, rid = packet[0], struct.unpack(">I", packet[1:5])[0]
            if kind == FXP_REALPATH:
                self.names(rid, [(b"/", DIR_MODE)])
            elif kind == FXP_OPENDIR:
                self.next += 1
                handle = b"h%d" % self.next
                self.dirs[handle] = 0
                self.send(FXP_HANDLE, u32(rid) + text(handle))
            elif kind == FXP_READDIR:
                n, = struct.unpack(">I", packet[5:9])
                self.readdir(rid, packet[9:9 + n])
            elif kind in (FXP_STAT, FXP_LSTAT, FXP_FSTAT) and self.mode in FILE_MODES:
                self.send(FXP_ATTRS, u32(rid) + attrs(FILE_MODE, FILE_MODES[self.mode]))
            elif kind in (FXP_STAT, FXP_LSTAT, FXP_FSTAT):
                self.send(FXP_ATTRS, u32(rid) + attrs(DIR_MODE))
            elif kind == FXP_OPEN:
                self.send(FXP_HANDLE, u32(rid) + text(b"file"))
            elif kind == FXP_READ:
                n, = struct.unpack(">I", packet[5:9])
                offset, want = struct.unpack(">QI", packet[9 + n:9 + n + 12])
                if self.mode == "short":
                    want = min(want, 4095)
                end = min(offset + want, FILE_BYTES)
                if offset >= FILE_BYTES:
                    self.status(rid, FX_EOF)
                else:
                    data = FILE_DATA[offset:end]
                    self.send(FXP_DATA, u32(rid) + text(data))
            elif kind == FXP_CLOSE:
                n, = struct.unpack(">I", packet[5:9])
                self.dirs.pop(packet[9:9 + n], None)
                self.status(rid, FX_OK)
            else:
                self.status(rid, FX_OK)


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.user = ""

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        self.user = username
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_subsystem_request(self, channel, name):
        if name != "sftp":
            return False

        def run():
            try:
                Session(channel, self.user).serve()
            except Exception:
                pass
            channel.close()

        threading.Thread(target=run, daemon=True).start()
        return True


def serve(conn, key):
    t = paramiko.Transport(conn)
    t.add_server_key(key)
    try:
        t.start_server(server=Server())
        while t.is_active():
            t.join(1)
    except Exception:
        pass


def main():
    key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, key), daemon=True).start()


main()
