#!/usr/bin/env python3
"""A TCP relay on loopback that keeps a copy of every byte it passes, as a network capture would.

    tls_relay.py PORT_FILE TARGET_PORT CAPTURE_FILE [--cut N]

Listens on a free port of 127.0.0.1 (written to PORT_FILE), forwards each connection to
127.0.0.1:TARGET_PORT and appends both directions to CAPTURE_FILE. With --cut N it passes only
the first N bytes of the target's answer, then closes both sides: a server that hangs up in the
middle of a handshake.
"""
import os
import socket
import sys
import threading


def pump(src, dst, capture, lock, limit=None):
    passed = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if limit is not None:
                data = data[: max(0, limit - passed)]
            with lock:
                capture.write(data)
                capture.flush()
            dst.sendall(data)
            passed += len(data)
            if limit is not None and passed >= limit:
                break
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, target_port, capture, lock, cut):
    upstream = socket.create_connection(("127.0.0.1", target_port))
    threads = [
        threading.Thread(target=pump, args=(conn, upstream, capture, lock)),
        threading.Thread(target=pump, args=(upstream, conn, capture, lock, cut)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    conn.close()
    upstream.close()


def main():
    port_file, target_port, capture_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cut = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--cut" else None
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    lock = threading.Lock()
    with open(capture_path, "ab") as capture:
        while True:
            conn, _ = listener.accept()
            threading.Thread(
                target=serve, args=(conn, target_port, capture, lock, cut), daemon=True
            ).start()


if __name__ == "__main__":
    main()
