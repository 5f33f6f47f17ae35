#!/usr/bin/env python3
"""A loopback HTTP server for bench/engine's resume figure.

Serves one file at /<name> with a strong ETag and byte ranges ("bytes=N-",
with If-Range), and cuts the connection of its first answers once the body has
reached the given fractions of the file (absolute positions). Every answer's
body byte count is appended to the count file, so the bench can tell how many
bytes the client received in all.

    cut_connection_server.py <file> <port file> <count file> <fraction>...
"""
import http.server
import os
import sys
import threading

path, port_file, count_file = sys.argv[1:4]
cuts = [float(f) for f in sys.argv[4:]]
size = os.path.getsize(path)
name = "/" + os.path.basename(path)
etag = '"%x-%x"' % (size, int(os.path.getmtime(path)))
lock = threading.Lock()
answers = 0
BLOCK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global answers
        if self.path != name:
            self.send_error(404)
            return
        with lock:
            answer = answers
            answers += 1
        start = 0
        ranged = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if ranged.startswith("bytes=") and ranged.endswith("-") and (if_range is None or if_range == etag):
            start = int(ranged[len("bytes="):-1])
        if start >= size and start > 0:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        stop = size
        if answer < len(cuts):
            stop = max(start, int(size * cuts[answer]))
        self.send_response(206 if start > 0 else 200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(size - start))
        if start > 0:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.end_headers()
        sent = 0
        with open(path, "rb") as source:
            source.seek(start)
            position = start
            while position < stop:
                block = source.read(min(BLOCK, stop - position))
                if not block:
                    break
                try:
                    self.wfile.write(block)
                except OSError:
                    break
                position += len(block)
                sent += len(block)
        with lock, open(count_file, "a") as counts:
            counts.write("%d\n" % sent)
        if position < size:
            # Cut off mid-body: the client sees the connection close early.
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
