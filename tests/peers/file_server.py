# Python's own plain HTTP file server (python3 -m http.server, same arguments), which ends when
# its standard input closes, so it lives no longer than the test that started it. It prints
# "Serving HTTP on HOST port PORT ..." once it listens (port 0: a port the system picks).
import os
import runpy
import sys
import threading


def end_at_input_close():
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=end_at_input_close, daemon=True).start()
sys.argv[0] = "http.server"
runpy.run_module("http.server", run_name="__main__", alter_sys=True)
