#!/usr/bin/env python3
"""Fixtures of the composer asset tests, made with peers independent of the
engine: a 90-second WAVE (sox) and an uncompressed AVI of 10 frames per
second (ffmpeg), with the document that lists them as assets.

  composer_asset_fixtures.py generate DIR   writes DIR/long.wav, DIR/movie.avi and
                                      DIR/scene.xml (exit 77 without sox or
                                      ffmpeg)
  composer_asset_fixtures.py compare DIR    checks DIR/assets.out, the helper's
                                      report of the loaded assets
"""
import os
import shutil
import subprocess
import sys

SKIPPED = 77
RATE = 8000
SECONDS = 90
FPS = 10
FRAMES = 20
SIDE = 32


def generate(folder):
    for tool in ("sox", "ffmpeg"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed" % tool)
            return SKIPPED
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16",
                    os.path.join(folder, "long.wav"), "synth", str(SECONDS), "sine", "440"],
                   check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%dx%d:rate=%d" % (SIDE, SIDE, FPS), "-frames:v", str(FRAMES), "-c:v", "rawvideo",
                    "-pix_fmt", "bgr24", os.path.join(folder, "movie.avi")],
                   check=True)
    with open(os.path.join(folder, "scene.xml"), "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="utf-8"?>\n<scene><assets>'
                  '<audio id="long" src="long.wav"/>'
                  '<movie id="movie" src="movie.avi"><options volume_line="5"/></movie>'
                  '</assets></scene>\n')
    return 0


def compare(folder):
    values = {}
    with open(os.path.join(folder, "assets.out"), encoding="utf-8") as lines:
        for line in lines:
            words = line.split()
            if words:
                values[words[0]] = words[1:]
    failures = []
    audio = values.get("audio")
    if audio is None or int(audio[0]) != RATE * SECONDS:
        failures.append("audio length %s, expected %d samples" % (audio, RATE * SECONDS))
    elif int(audio[1]) != 0x13:
        failures.append("audio volume-line mask %s, expected 0x13" % audio[1])
    movie = values.get("movie")
    player = values.get("movie_player")
    if player is not None and len(player) == 5:
        # A back end without a video stream: the picture size and the
        # playing time of the frames at their rate.
        width, height, length, frequency, line = (int(word) for word in player)
        if (width, height) != (SIDE, SIDE):
            failures.append("movie size %dx%d, expected %dx%d" % (width, height, SIDE, SIDE))
        if frequency <= 0 or abs(length / frequency - FRAMES / FPS) > 0.15:
            failures.append("movie time %d at %d per second, expected %.1f s" % (length, frequency, FRAMES / FPS))
        if line != 5:
            failures.append("movie volume line %d, expected 5" % line)
    elif movie is None or len(movie) < 3:
        failures.append("movie not loaded: %s" % movie)
    else:
        frames, duration, line = int(movie[0]), int(movie[1]), int(movie[2])
        if frames != FRAMES:
            failures.append("movie frames %d, expected %d" % (frames, FRAMES))
        if duration <= 0 or abs(frames * 1000.0 / duration - FPS) > 0.1:
            failures.append("movie frame rate from %d frames in %d ms, expected %d" % (frames, duration, FPS))
        if line != 5:
            failures.append("movie volume line %d, expected 5" % line)
    if values.get("reports", ["1"])[0] != "0":
        failures.append("reports while loading: %s" % values.get("reports"))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("generate", "compare"):
        print(__doc__)
        return 2
    return generate(sys.argv[2]) if sys.argv[1] == "generate" else compare(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
