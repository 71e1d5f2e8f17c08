"""A small HTTP server on loopback that a seeded HTML mail points at (image, style sheet,
script fetch, form, link). It must never be reached: every connection and every request is
recorded, so a test can show that opening the mail loaded nothing remote."""
import http.server
import threading


class Canary:
    def __init__(self):
        canary = self
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = []  # (method, path)

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self):
                with canary.lock:
                    canary.requests.append((self.command, self.path))
                body = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
                self.send_response(200)
                self.send_header("Content-Type", "image/gif")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_HEAD = do_OPTIONS = _record

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def verify_request(self, request, client_address):
                with canary.lock:
                    canary.connections += 1
                return True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def hits(self):
        with self.lock:
            return self.connections, list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    # Self-check: a request is seen.
    import urllib.request
    c = Canary()
    urllib.request.urlopen(c.url + "/x").read()
    print(c.hits())
    c.close()
