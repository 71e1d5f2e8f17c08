#!/usr/bin/env python3
"""A scripted IMAP server over TLS for tests: plays a script of server lines and records the
exact bytes that the client sends.

Script, one directive a line:
  S: text     send text and CRLF
  B: hex      send the bytes written in hex (for bytes a script line cannot hold: CR, LF)
  C: text     read one client line (with any literal announced by the line before);
              the text documents what is expected; the test compares the recording
  CLOSE       close the connection at once
  SLEEP s     wait s seconds
  TRICKLE s text   send text and CRLF one byte at a time, s seconds apart
  ---         end of this connection; accept the next one
  CERT: c k   (first line of a connection) present certificate c with key k instead
  # ...       comment
After the last directive of a connection the server records what the client still sends until
it closes (at most 10 s). The bytes received on connection N are appended to RECORD.N as they
arrive. Connections are served at the same time, each by its own part of the script.
--nodelay sends each line at once (TCP_NODELAY): a line that waits for the ACK of the one before
can wait out the client's delayed ACK (40 ms), which over thousands of answers times the wait.
"""
import argparse
import re
import socket
import ssl
import sys
import threading
import time


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.buf = b""
        self.pending_literal = 0

    def _recv(self):
        data = self.sock.recv(65536)
        if data:
            self.record.write(data)
            self.record.flush()
        return data

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self._recv()
            if not data:
                raise EOFError
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_line(self):
        out = b""
        if self.pending_literal:
            out += self.read_exact(self.pending_literal)
            self.pending_literal = 0
        while b"\r\n" not in self.buf:
            data = self._recv()
            if not data:
                raise EOFError
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        m = re.search(rb"\{(\d+)\}$", line)
        if m:
            self.pending_literal = int(m.group(1))
        return out + line

    def drain(self, limit=10.0):
        self.sock.settimeout(limit)
        end = time.time() + limit
        try:
            while time.time() < end:
                if not self._recv():
                    break
        except (socket.timeout, OSError, ssl.SSLError):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--nodelay", action="store_true")
    args = ap.parse_args()

    with open(args.script, "rb") as f:
        # surrogateescape: server lines may hold bytes that are not UTF-8
        lines = f.read().decode("utf-8", "surrogateescape").split("\n")
    connections = [[]]
    for raw in lines:
        line = raw.rstrip("\r")
        if not line or line.startswith("#"):
            continue
        if line == "---":
            connections.append([])
        else:
            connections[-1].append(line)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(20)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)

    def serve(index, raw_sock, script):
        context = ctx
        if script and script[0].startswith("CERT: "):
            cert, key = script[0][6:].split(" ")
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            script = script[1:]
        with open("%s.%d" % (args.record, index), "ab") as record:
            try:
                sock = context.wrap_socket(raw_sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                # The client refused our certificate: that connection is over.
                print("handshake failed: %s" % e, file=sys.stderr)
                raw_sock.close()
                return
            if args.nodelay:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Conn(sock, record)
            closed = False
            try:
                for d in script:
                    if d.startswith("S: "):
                        sock.sendall(d[3:].encode("utf-8", "surrogateescape") + b"\r\n")
                    elif d.startswith("C: ") or d == "C:":
                        conn.read_line()
                    elif d.startswith("B: "):
                        sock.sendall(bytes.fromhex(d[3:]))
                    elif d.startswith("TRICKLE "):
                        pause, text = d[8:].split(" ", 1)
                        for b in text.encode("utf-8", "surrogateescape") + b"\r\n":
                            sock.sendall(bytes([b]))
                            time.sleep(float(pause))
                    elif d.startswith("SLEEP "):
                        time.sleep(float(d[6:]))
                    elif d == "CLOSE":
                        closed = True
                        break
                    else:
                        print("bad directive: %r" % d, file=sys.stderr)
                if not closed:
                    conn.drain()
            except (EOFError, OSError, ssl.SSLError):
                pass
            try:
                sock.close()
            except OSError:
                pass

    # Each connection plays its own part of the script, at the same time as the others.
    threads = []
    for index, script in enumerate(connections):
        try:
            raw_sock, _ = listener.accept()
        except socket.timeout:
            break
        t = threading.Thread(target=serve, args=(index, raw_sock, script))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
