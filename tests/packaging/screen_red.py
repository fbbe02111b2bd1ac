#!/usr/bin/python3
"""Red pixels on each monitor of an X display, read from the root window with ImageMagick's import.

  screen_red.py DISPLAY count           one line per monitor: "name WxH+X+Y red-pixels"
  screen_red.py DISPLAY wait SECONDS    waits until every monitor shows red; prints the wall-clock
                                        time (ms since the epoch) of the first such frame and the
                                        counts, or exits 1 after SECONDS
"""
import re
import subprocess
import sys
import time


def monitors(display):
    out = subprocess.run(["xrandr", "-display", display, "--listmonitors"], capture_output=True, text=True,
                         check=True).stdout
    found = []
    for line in out.splitlines()[1:]:
        m = re.search(r"^\d+:\s+[+*]*(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", line.strip())
        if m:
            w, h, x, y = (int(v) for v in m.groups()[1:])
            found.append((m.group(1), w, h, x, y))
    return found


def frame(display):
    """The root window as (width, height, RGB bytes)."""
    geometry = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True).stdout
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", geometry)
    width, height = int(m.group(1)), int(m.group(2))
    data = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    return width, height, data


def red_counts(display, screens):
    width, _, data = frame(display)
    counts = []
    for name, w, h, x0, y0 in screens:
        n = 0
        for y in range(y0, y0 + h, 2):  # every other row and column: plenty for text
            row = data[(y * width + x0) * 3:(y * width + x0 + w) * 3]
            for i in range(0, len(row) - 2, 6):
                if row[i] > 150 and row[i + 1] < 70 and row[i + 2] < 70:
                    n += 1
        counts.append((name, w, h, x0, y0, n))
    return counts


def main():
    display, mode = sys.argv[1], sys.argv[2]
    screens = monitors(display)
    if mode == "count":
        for name, w, h, x, y, n in red_counts(display, screens):
            print(f"{name} {w}x{h}+{x}+{y} {n}")
        return 0
    deadline = time.time() + float(sys.argv[3])
    while time.time() < deadline:
        taken = time.time()
        counts = red_counts(display, screens)
        if all(c[5] > 0 for c in counts):
            print(int(taken * 1000), " ".join(f"{c[0]}:{c[5]}" for c in counts))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
