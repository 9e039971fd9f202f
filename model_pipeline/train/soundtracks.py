#!/usr/bin/python3
"""Real instrumental music from Debian's game soundtrack packages, as accompaniment.

fetch_soundtracks.sh unpacks the packages (nothing installed); this decodes their music
to 44.1 kHz stereo 16-bit arrays (OUT/<package>/<track>.npy, read by memory map while
training) and lists them in OUT/index.json with their package and licence. Only the
music folders are read (sound effects and speech lie elsewhere in the same packages),
only tracks of 30 s or more, and tracks that may hold a voice are left out (VOICED).
Ogg and Opus are decoded by ffmpeg; .pk3 files are zip archives read with zipfile.
Each track is one excerpt source: training crops random stretches of it.

Usage: python3 -m model_pipeline.train.soundtracks ROOT OUT    (ROOT: the unpacked packages)
"""
import argparse
import fnmatch
import json
import os
import subprocess
import tempfile
import zipfile

import numpy as np

from model_pipeline.contract import RATE
from model_pipeline.train import real_data

# package: (licence per debian/copyright, globs of its music under the unpacked root; a
# glob with "!" reads members of a zip archive: ARCHIVE!MEMBER-GLOB).
PACKAGES = {
    "warzone2100-music": ("GPL-2+", ["usr/share/games/warzone2100/music/**/*.opus"]),
    "ufoai-music": ("GPL-2+ / CC-BY-3.0 / CC-BY-SA-3.0 / public domain, per file",
                    ["usr/share/games/ufoai/base/0music.pk3!music/*.ogg"]),
    "planetblupi-music-ogg": ("GPL-3+", ["usr/share/planetblupi/music/*.ogg"]),
    "wesnoth-1.16-music": ("GPL-2+", ["usr/share/games/wesnoth/1.16/data/core/music/*.ogg"]),
    "supertux-data": ("GPL-2+ / CC-BY-SA, per file", ["usr/share/games/supertux2/music/**/*.ogg"]),
    "nexuiz-music": ("GPL-2+", ["usr/share/games/nexuiz/data/music.pk3!sound/cdtracks/*.ogg"]),
    "colobot-common-sounds": ("GPL-3+", ["usr/share/games/colobot/music/*.ogg"]),
    "singularity-music": ("CC-BY-SA-3.0", ["usr/share/games/singularity/music/**/*.ogg"]),
    "freedroidrpg-data": ("GPL-2+", ["usr/share/freedroidrpg/data/sound/music/*.ogg"]),
    "drascula-music": ("BSD-like (Drascula licence)", ["usr/share/scummvm/drascula/audio/*.ogg"]),
    "flare-game": ("CC-BY-SA-3.0+", ["usr/share/games/flare/mods/fantasycore/music/*.ogg"]),
    "pushover-data": ("GPL-3+", ["usr/share/pushover/themes/*.ogg"]),
    "hyperrogue-music": ("CC-BY-SA-3.0", ["usr/share/hyperrogue/music/*.ogg"]),
    "xmoto-data": ("GPL-2+", ["usr/share/games/xmoto/Textures/Musics/*.ogg"]),
    "freeorion-data": ("CC-BY-SA-3.0", ["usr/share/games/freeorion/default/data/sound/artificial_intelligence*.ogg"]),
    "lincity-ng-data": ("GPL-2+", ["usr/share/games/lincity-ng/music/default/*.ogg"]),
    "extremetuxracer-data": ("GPL-2+", ["usr/share/games/etr/music/*.ogg"]),
    # Backing (song.ogg) and lead guitar (guitar.ogg) of each song, played together.
    "fretsonfire-songs-sectoid": ("Expat", ["usr/share/games/fretsonfire/data/songs/sectoid/*/song.ogg"]),
}
# Tracks that may hold a voice, by name: wesnoth's two choral pieces (a canticle and a
# rite). fretsonfire-songs-muldjord (growled vocals in its backing) is not fetched.
VOICED = ("wesnoth/1.16/data/core/music/nunc_dimittis.ogg", "wesnoth/1.16/data/core/music/heroes_rite.ogg")
MIN_SECONDS = 30.0


def track_sources(root):
    """[(package, name, [paths or (archive, member)] to sum)] in a fixed order."""
    import glob
    out = []
    for pkg, (_, patterns) in PACKAGES.items():
        for pattern in patterns:
            if "!" in pattern:
                archive, member = pattern.split("!")
                path = os.path.join(root, archive)
                if not os.path.exists(path):
                    continue
                with zipfile.ZipFile(path) as z:
                    names = sorted(n for n in z.namelist() if fnmatch.fnmatch(n, member))
                out += [(pkg, os.path.splitext(os.path.basename(n))[0], [(path, n)]) for n in names]
                continue
            for f in sorted(glob.glob(os.path.join(root, pattern), recursive=True)):
                if any(f.endswith(v) for v in VOICED):
                    continue
                parts = [f]
                if os.path.basename(f) == "song.ogg" and os.path.exists(os.path.join(os.path.dirname(f), "guitar.ogg")):
                    parts.append(os.path.join(os.path.dirname(f), "guitar.ogg"))
                rel = os.path.relpath(f, os.path.join(root, pattern.split("*")[0]))
                out.append((pkg, os.path.splitext(rel)[0].replace(os.sep, "_"), parts))
    return out


def decode(path, rate=RATE):
    """An audio file -> float32 2 x n at rate (mono doubled): ffmpeg, or sox for the few
    Ogg files whose headers ffmpeg refuses; None when neither reads it."""
    try:
        x = real_data.decode(path, rate)
        if x.shape[1] > 0:
            return x
    except subprocess.CalledProcessError:
        pass
    r = subprocess.run(["sox", "-q", path, "-t", "f32", "-c", "2", "-", "rate", "-h", str(rate)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode == 0 and len(r.stdout) >= 8:
        return np.frombuffer(r.stdout, np.float32).reshape(-1, 2).T
    return None


def decode_part(part):
    if isinstance(part, tuple):  # a member of a zip archive
        archive, member = part
        with zipfile.ZipFile(archive) as z, tempfile.NamedTemporaryFile(suffix=os.path.splitext(member)[1]) as tmp:
            tmp.write(z.read(member))
            tmp.flush()
            return decode(tmp.name)
    return decode(part)


def prepare(root, out, log=print, min_seconds=MIN_SECONDS):
    """Decodes every track not yet decoded; writes OUT/index.json. Returns the index."""
    os.makedirs(out, exist_ok=True)
    index = []
    for pkg, name, parts in track_sources(root):
        path = os.path.join(out, pkg, name + ".npy")
        if not os.path.exists(path):
            x = [d for d in (decode_part(p) for p in parts) if d is not None]
            if not x:
                log(f"{pkg}/{name}: unreadable, left out")
                continue
            n = max(p.shape[1] for p in x)
            mix = np.zeros((2, n), np.float32)
            for p in x:
                mix[:, :p.shape[1]] += p
            seconds = n / RATE
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if seconds < min_seconds:
                np.save(path, np.zeros((2, 0), np.int16))  # remembered as too short
            else:
                peak = float(np.max(np.abs(mix)))
                scale = 32767 / max(peak, 1.0)  # integers keep a clipped master's peaks
                np.save(path + ".tmp.npy", np.round(mix * scale).astype(np.int16))
                os.replace(path + ".tmp.npy", path)
            log(f"{pkg}/{name}: {seconds:.0f} s")
        n = np.load(path, mmap_mode="r").shape[1]
        if n >= min_seconds * RATE:
            src = [p if isinstance(p, str) else "!".join(p) for p in parts]
            index.append({"package": pkg, "licence": PACKAGES[pkg][0], "file": os.path.relpath(path, out),
                          "sources": [os.path.relpath(s, root) for s in src], "seconds": round(n / RATE, 2)})
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f, indent=0)
    return index


def load(out, packages=None):
    """The decoded tracks as read-only memory maps (int16, 2 x n): [(package, array)]."""
    with open(os.path.join(out, "index.json")) as f:
        index = json.load(f)
    return [(t["package"], np.load(os.path.join(out, t["file"]), mmap_mode="r")) for t in index
            if packages is None or t["package"] in packages]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", help="the unpacked packages (fetch_soundtracks.sh: build/train/soundtracks/root)")
    ap.add_argument("out", help="folder for the decoded tracks")
    args = ap.parse_args()
    index = prepare(args.root, args.out, lambda s: print(s, flush=True))
    minutes = {}
    for t in index:
        minutes[t["package"]] = minutes.get(t["package"], 0) + t["seconds"] / 60
    for pkg, m in minutes.items():
        print(f"{pkg}: {m:.1f} min")
    print(f"total: {sum(minutes.values()) / 60:.2f} h in {len(index)} tracks")


if __name__ == "__main__":
    main()
