#!/usr/bin/env python3
"""Test-only relay server: listens on the relay socket as the desktop application would, records
every request line, and answers as the test scripts it (at once, late, never, garbage, closing
early, or refusing to accept at all).

Run as a program; it prints "ready" on standard output once it listens and serves until killed.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time


def read_line(conn):
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
        if b"\n" in chunk:
            break
    return bytes(data)


def drain(conn, seconds):
    # After the reply the desktop application reads what the client still sends, for at most 2 s.
    # Returns those bytes.
    conn.settimeout(seconds)
    rest = bytearray()
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
    except OSError:
        pass
    return bytes(rest)


def serve(conn, args, reply, replies):
    try:
        if args.mode == "close-at-once":
            return
        line = read_line(conn)
        if line:  # a client that hung up unheard sent no request
            with open(args.record, "ab") as f:
                f.write(line if line.endswith(b"\n") else line + b"\n")
        if args.mode == "close-early":
            return
        if args.mode == "never":
            # Once the client hangs up, {record}.closed holds what it sent after the request line.
            rest = drain(conn, 3600)
            with open(args.record + ".tmp", "wb") as f:
                f.write(rest)
            os.replace(args.record + ".tmp", args.record + ".closed")
            return
        if args.delay:
            time.sleep(args.delay)
        if replies:
            try:
                name = json.loads(line).get("hook_event_name")
            except ValueError:
                name = None
            reply = replies.get(name, replies.get("*", "")).encode()
        conn.sendall(reply)
        # A reply without a line feed ends only when the connection does.
        if reply.endswith(b"\n"):
            drain(conn, 2)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--record", required=True, help="file that receives each request line")
    p.add_argument("--reply-file", help="bytes written back after the request line")
    p.add_argument("--replies", help="JSON file: event name (or \"*\") to its reply text")
    p.add_argument("--mode", default="reply",
                   choices=["reply", "never", "close-early", "close-at-once", "busy"])
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before replying")
    p.add_argument("--as-uid", type=int, help="listen as this user (needs root)")
    args = p.parse_args()

    reply = b""
    if args.reply_file:
        with open(args.reply_file, "rb") as f:
            reply = f.read()
    replies = None
    if args.replies:
        with open(args.replies, encoding="utf-8") as f:
            replies = json.load(f)
    open(args.record, "wb").close()
    if args.as_uid is not None:
        os.chown(args.record, args.as_uid, -1)  # still recorded after the server drops to that user

    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(args.socket)
    os.chmod(args.socket, 0o600)
    if args.as_uid is not None:
        # The peer credentials of a listening socket are taken at listen(), so the client sees
        # this user although the socket file was made by the test's user.
        os.setgid(args.as_uid)
        os.setuid(args.as_uid)
    if args.mode == "busy":
        # A backlog of 0 with one connection parked in it: every further connect answers EAGAIN.
        srv.listen(0)
        parked = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        parked.connect(args.socket)
        print("ready", flush=True)
        while True:
            time.sleep(3600)
    srv.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args, reply, replies), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
