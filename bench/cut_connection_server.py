#!/usr/bin/env python3
"""A loopback HTTP server for bench/engine's resume figures.

Serves one file at /<name> with a strong ETag and byte ranges ("bytes=N-",
with If-Range; 416 for a range that starts at the end), and cuts the
connection of its first answers once the body has reached the given fractions
of the file (absolute positions). Every answer's body byte count is appended
to the count file, so the bench can tell how many bytes the client received in
all.

    cut_connection_server.py [--refuse-after-cut S] [--announce-extra]
                             <file> <port file> <count file> <fraction>...

--refuse-after-cut S   after the first cut nothing listens on the port for S
                       seconds (the client's reconnect is refused), then the
                       server is back on the same port
--announce-extra       the first answer announces one byte more than the file
                       and closes after the whole file: the client holds every
                       byte but saw the connection break
"""
import argparse
import http.server
import os
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--refuse-after-cut", type=float, default=0.0)
parser.add_argument("--announce-extra", action="store_true")
parser.add_argument("file")
parser.add_argument("port_file")
parser.add_argument("count_file")
parser.add_argument("cuts", nargs="*", type=float)
arguments = parser.parse_intermixed_args()

path, port_file, count_file = arguments.file, arguments.port_file, arguments.count_file
cuts = arguments.cuts
size = os.path.getsize(path)
name = "/" + os.path.basename(path)
etag = '"%x-%x"' % (size, int(os.path.getmtime(path)))
lock = threading.Lock()
answers = 0
BLOCK = 1 << 20
# Set once the server is to go away for a while after a cut.
refusal = threading.Event()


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
        announced = size - start
        if arguments.announce_extra and answer == 0:
            announced += 1
        self.send_response(206 if start > 0 else 200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(announced))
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
        if position < size or announced > size - start:
            # Cut off mid-body: the client sees the connection close early.
            self.close_connection = True
            if arguments.refuse_after_cut > 0 and answer == 0:
                refusal.set()


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


server = serve(0)
port = server.server_address[1]
with open(port_file + ".tmp", "w") as out:
    out.write(str(port))
os.replace(port_file + ".tmp", port_file)
if arguments.refuse_after_cut > 0:
    refusal.wait()
    # Nothing listens: a reconnect is refused until the server is back.
    server.shutdown()
    server.server_close()
    time.sleep(arguments.refuse_after_cut)
    server = serve(port)
threading.Event().wait()
