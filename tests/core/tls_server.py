#!/usr/bin/env python3
"""A small TLS server on 127.0.0.1 for the update check's tests.

Usage: tls_server.py FOLDER. The folder holds the certificates (serveur.pem/key
for localhost, autre.pem/key for another host). The server writes its port to
FOLDER/port; for every connection it reads FOLDER/scenario.json:
  {"cert": "serveur"|"autre", "reply_hex": "...", "hold": seconds}
records the request bytes in FOLDER/request and the server name in FOLDER/sni,
sends the reply, waits `hold` seconds with the connection open, then closes.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

folder = sys.argv[1]


def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))

    def note_name(sock, server_name, c):
        with open(os.path.join(folder, "sni"), "w") as f:
            f.write(server_name or "")

    ctx.sni_callback = note_name
    return ctx


contexts = {"serveur": context("serveur"), "autre": context("autre")}


def handle(conn):
    with open(os.path.join(folder, "scenario.json")) as f:
        scenario = json.load(f)
    try:
        tls = contexts[scenario.get("cert", "serveur")].wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        with open(os.path.join(folder, "request"), "wb") as f:
            f.write(data)
        tls.sendall(bytes.fromhex(scenario.get("reply_hex", "")))
        time.sleep(scenario.get("hold", 0))
    except OSError:
        pass
    finally:
        tls.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
while True:
    conn, _ = server.accept()
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
