#!/usr/bin/env python3
"""Serves a directory over HTTPS on 127.0.0.1 for the fetcher tests.

Usage: https_server.py CERT KEY DIRECTORY. A file NAME.redirect makes /NAME a redirect to
the URL it holds. Prints the port on the first line of its output.
"""
import functools
import http.server
import os
import ssl
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        # NAME.redirect beside the files: GET /NAME answers 302 to the URL it holds.
        target = os.path.join(self.directory, self.path.lstrip("/") + ".redirect")
        if os.path.isfile(target):
            with open(target) as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


def main():
    cert, key, directory = sys.argv[1:4]
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
