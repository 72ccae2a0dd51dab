"""What the hand-run benchmark scripts share: waiting for a line in a log."""
import time


def wait_for(path, text, limit=60):
    """True once the file at `path` holds `text`; False after `limit` seconds."""
    end = time.time() + limit
    while time.time() < end:
        try:
            if text in open(path, errors="replace").read():
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False
