#!/usr/bin/env python3
"""Writes damaged, odd and hostile audio files into a folder, with manifest.json
giving for each file the exit codes partiva-render may end with:
0 rendered, 2 refused as unreadable, 5 rendered as far as the audio goes, with a warning.

    make_hostile_corpus.py OUTDIR [NAMESDIR]

With NAMESDIR, also writes there a short valid WAV under each hostile name (names that
are not UTF-8, overlong UTF-8, names near and past the length limits) and a FIFO named
like audio, with names.tsv: per line the name in hex and what the tool must do with it
(render: stems named with the same bytes; too-long: that file fails alone with exit 4;
not-a-file: never opened in a folder, refused with exit 2 by name).

Nothing random: the same files every run (the compressed ones are made by the ffmpeg
program, the same for one installed version).
"""
import json
import math
import os
import struct
import subprocess
import sys

RATE = 44100


def tone(frames, channels=2, scale=0.5):
    """A chord with a different phase per channel, as floats in [-scale, scale]."""
    out = []
    for i in range(frames):
        t = i / RATE
        for c in range(channels):
            v = (math.sin(2 * math.pi * 220 * t + c) + 0.5 * math.sin(2 * math.pi * 331 * t)
                 + 0.25 * math.sin(2 * math.pi * 587 * t + 2 * c)) / 1.75
            out.append(v * scale)
    return out


def pcm16(samples, big_endian=False):
    fmt = ('>' if big_endian else '<') + 'h' * len(samples)
    return struct.pack(fmt, *[max(-32768, min(32767, int(round(s * 32767)))) for s in samples])


def chunk(tag, body, size=None):
    size = len(body) if size is None else size
    return tag + struct.pack('<I', size) + body + (b'\0' if len(body) % 2 else b'')


def fmt_chunk(channels=2, rate=RATE, bits=16, tag=1, size=None):
    block = channels * ((bits + 7) // 8)
    body = struct.pack('<HHIIHH', tag, channels, rate, rate * block, block, bits)
    return chunk(b'fmt ', body, size)


def riff(*chunks, size=None):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body) if size is None else size) + body


def ieee_extended(value):
    """An 80-bit float as AIFF's COMM chunk stores the sample rate."""
    if value == 0:
        return b'\0' * 10
    exponent = int(math.floor(math.log2(value)))
    mantissa = int(value / 2 ** exponent * (1 << 63))
    return struct.pack('>HQ', exponent + 16383, mantissa)


def aiff(frames_declared, bits, data, channels=2, rate=RATE, ssnd_size=None):
    comm = struct.pack('>hIh', channels, frames_declared, bits) + ieee_extended(rate)
    ssnd_body = struct.pack('>II', 0, 0) + data
    chunks = (b'COMM' + struct.pack('>I', len(comm)) + comm
              + b'SSND' + struct.pack('>I', len(ssnd_body) if ssnd_size is None else ssnd_size) + ssnd_body)
    if len(ssnd_body) % 2:
        chunks += b'\0'
    return b'FORM' + struct.pack('>I', 4 + len(chunks)) + b'AIFF' + chunks


def mp3_frame_starts(data):
    """Offsets of the MPEG-1 Layer III frames after an ID3v2 tag."""
    at = 0
    if data[:3] == b'ID3':
        at = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    starts = []
    while at + 4 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xFE) == 0xFA:
        bitrate = rates[data[at + 2] >> 4] * 1000
        rate = [44100, 48000, 32000][(data[at + 2] >> 2) & 3]
        starts.append(at)
        at += 144 * bitrate // rate + ((data[at + 2] >> 1) & 1)
    return starts


def nested_xml(depth):
    return (b'<a>' * depth) + (b'</a>' * depth)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    cases = {}

    def write(name, data, allowed, note):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
        cases[name] = {'exit': allowed, 'note': note}

    half = tone(RATE // 2)
    audio = pcm16(half)
    tenth = pcm16(tone(RATE // 10))

    write('plain.wav', riff(fmt_chunk(), chunk(b'data', audio)), [0], 'a valid 16-bit file')
    write('deep_axml.wav', riff(fmt_chunk(), chunk(b'axml', nested_xml(50000)), chunk(b'data', audio)), [0],
          '50,000 nested XML elements in axml')
    write('deep_ixml.wav', riff(fmt_chunk(), chunk(b'data', audio), chunk(b'iXML', nested_xml(50000))), [0],
          '50,000 nested XML elements in iXML')
    # A label sub-chunk whose size runs past the end of its LIST.
    adtl = b'adtl' + b'labl' + struct.pack('<I', 0x7FFFFFF0) + struct.pack('<I', 1) + b'x'
    write('truncated_adtl_after.wav', riff(fmt_chunk(), chunk(b'data', audio), chunk(b'LIST', adtl)), [0, 5],
          'truncated LIST/adtl after the audio')
    write('truncated_adtl_before.wav', riff(fmt_chunk(), chunk(b'LIST', adtl), chunk(b'data', audio)), [0, 2, 5],
          'truncated LIST/adtl before the audio')
    write('list_size_past_end.wav', riff(fmt_chunk(), chunk(b'data', audio)) + b'LIST' + struct.pack('<I', 0xFFFFFF00) + b'adtl',
          [0, 5], 'a LIST chunk claiming 4 GB at the end')

    small = pcm16(tone(4300))  # about 17 KB
    write('data_7fffffff.wav', riff(fmt_chunk(), chunk(b'data', small, size=0x7FFFFFFF)), [0, 5],
          'data size 0x7FFFFFFF in a 17 KB file')
    write('data_ffffffff.wav', riff(fmt_chunk(), chunk(b'data', small, size=0xFFFFFFFF), size=0xFFFFFFFF), [0, 5],
          'data and RIFF size 0xFFFFFFFF in a 17 KB file')
    ds64 = struct.pack('<QQQI', 2 ** 62, 2 ** 62, 2 ** 60, 0)
    rf64 = b'RF64' + struct.pack('<I', 0xFFFFFFFF) + b'WAVE' + chunk(b'ds64', ds64) + fmt_chunk() \
        + b'data' + struct.pack('<I', 0xFFFFFFFF) + small
    write('rf64_ds64_2pow62.wav', rf64, [0, 5], 'RF64 whose ds64 declares 2^62 bytes')
    write('claims_10s_holds_0_1s.wav', riff(fmt_chunk(), chunk(b'data', tenth, size=RATE * 4 * 10)), [5],
          'data chunk declaring 10 s, holding 0.1 s')
    whole = riff(fmt_chunk(), chunk(b'data', audio))
    write('cut_inside_audio.wav', whole[:len(whole) * 2 // 3], [5], 'cut two thirds into its audio')
    whole_aiff = aiff(RATE // 2, 16, pcm16(half, big_endian=True))
    write('cut_inside_audio_aiff.aiff', whole_aiff[:len(whole_aiff) * 2 // 3], [5], 'AIFF cut two thirds into its audio')

    # 12-bit AIFF: samples left-justified in 16-bit words, the low 4 bits zero.
    twelve = struct.pack('>' + 'h' * len(half), *[(int(round(s * 2047)) << 4) for s in half])
    write('twelve_bit.aiff', aiff(RATE // 2, 12, twelve), [0], 'a legal 12-bit AIFF')
    write('zero_bit_comm.aiff', aiff(RATE // 2, 0, pcm16(half, big_endian=True)), [2], 'COMM chunk with 0 bits')
    write('float_tag_16bit.wav', riff(fmt_chunk(tag=3, bits=16), chunk(b'data', audio)), [0, 2],
          'float format tag on 16-bit samples')
    write('headers_only.wav', riff(fmt_chunk(), chunk(b'data', b'', size=len(audio))), [2], 'headers, no audio')
    write('headers_only_aiff.aiff', aiff(RATE // 2, 16, b'', ssnd_size=8 + len(audio))[:54], [2], 'AIFF headers, no audio')
    write('data_before_fmt.wav', riff(chunk(b'data', audio), fmt_chunk()), [0, 2], 'data chunk before fmt chunk')
    write('short_fmt.wav', riff(chunk(b'fmt ', b'\x01\x00\x02\x00'), chunk(b'data', audio)), [2], 'fmt chunk of 4 bytes')
    write('three_channels.wav', riff(fmt_chunk(channels=3), chunk(b'data', pcm16(tone(RATE // 4, 3)))), [2],
          'three channels')
    write('rate_zero.wav', riff(fmt_chunk(rate=0), chunk(b'data', audio)), [2], 'sample rate 0')
    write('rate_huge.wav', riff(fmt_chunk(rate=1_000_000_000), chunk(b'data', audio)), [2], 'sample rate 1 GHz')
    write('odd_data_size.wav', riff(fmt_chunk(), chunk(b'data', audio + b'\x01')), [0, 5], 'data size not a whole frame')
    write('empty.wav', b'', [2], 'an empty file')
    write('random_bytes.wav', bytes((i * 7919 + 13) % 251 for i in range(20000)), [2], 'not audio')

    # Float input with NaN, infinities and huge finite values.
    floats = tone(RATE // 2)
    for i in range(0, len(floats), 997):
        floats[i] = [float('nan'), float('inf'), float('-inf')][(i // 997) % 3]
    write('nan_inf.wav', riff(fmt_chunk(tag=3, bits=32), chunk(b'data', struct.pack('<' + 'f' * len(floats), *floats))), [5],
          'float samples with NaN and infinities')
    huge = [1e30 if (i // 200) % 2 else -1e30 for i in range(RATE)]
    write('huge_finite.wav', riff(fmt_chunk(tag=3, bits=32), chunk(b'data', struct.pack('<' + 'f' * len(huge), *huge))), [0, 5],
          'a +-1e30 square wave')
    full = [1.0 if (i // 50) % 2 else -1.0 for i in range(RATE)]
    write('full_scale.wav', riff(fmt_chunk(), chunk(b'data', pcm16(full))), [0], 'a full-scale square wave')

    # Systematic mutants of a short valid WAV and AIFF: every header field set to edge
    # values, and the file cut at every few bytes of its header. Any outcome but a crash,
    # a hang or a wrong pair is fine for these.
    short = tone(RATE // 20)
    wav = riff(fmt_chunk(), chunk(b'data', pcm16(short)))
    aif = aiff(len(short) // 2, 16, pcm16(short, big_endian=True))
    wav_fields = {'riffsize': (4, 4), 'fmtsize': (16, 4), 'tag': (20, 2), 'channels': (22, 2), 'rate': (24, 4),
                  'byterate': (28, 4), 'align': (32, 2), 'bits': (34, 2), 'datasize': (40, 4)}
    aif_fields = {'formsize': (4, 4), 'commsize': (16, 4), 'channels': (20, 2), 'frames': (22, 4), 'bits': (26, 2),
                  'exponent': (28, 2), 'ssndsize': (42, 4), 'offset': (46, 4), 'blocksize': (50, 4)}
    for kind, base, fields, endian in (('wav', wav, wav_fields, '<'), ('aiff', aif, aif_fields, '>')):
        for field, (offset, width) in fields.items():
            for value in ((0, 1, 0x7FFFFFFF, 0xFFFFFFFF) if width == 4 else (0, 1, 3, 0xFFFF)):
                data = bytearray(base)
                data[offset:offset + width] = struct.pack(endian + ('I' if width == 4 else 'H'), value)
                write(f'mut_{kind}_{field}_{value:x}.{kind}', bytes(data), [0, 2, 5], f'{kind} {field} = {value:#x}')
        header = 44 if kind == 'wav' else 54
        for cut in range(0, 64, 3):
            # Cut inside the header: unreadable; after it, a few frames and a warning.
            expected = [2] if cut < header + 4 else [5]
            write(f'mut_{kind}_cut{cut}.{kind}', base[:cut], expected, f'{kind} cut after {cut} bytes')

    # Compressed files, made by the ffmpeg program: whole, cut in half, and with bytes
    # overwritten in the middle. Cut FLAC declares its length exactly; the lossy
    # containers may only estimate theirs.
    source = os.path.join(out, 'source.tmp.wav')
    with open(source, 'wb') as f:
        f.write(riff(fmt_chunk(), chunk(b'data', pcm16(tone(RATE * 4)))))
    for ext, codec in (('flac', 'flac'), ('mp3', 'libmp3lame'), ('ogg', 'libvorbis'), ('opus', 'libopus'), ('m4a', 'aac')):
        encoded = os.path.join(out, f'whole_{ext}.{ext}')
        extra = ['-movflags', '+faststart'] if ext == 'm4a' else []
        subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', source, '-c:a', codec] + extra + [encoded], check=True)
        cases[os.path.basename(encoded)] = {'exit': [0], 'note': f'a valid {ext} file'}
        with open(encoded, 'rb') as f:
            data = f.read()
        write(f'cut_{ext}.{ext}', data[:len(data) // 2], [5] if ext == 'flac' else [0, 2, 5], f'{ext} cut in half')
        garbled = bytearray(data)
        middle = len(data) * 3 // 5
        garbled[middle:middle + 256] = bytes((i * 37 + 11) % 256 for i in range(256))
        write(f'garbled_{ext}.{ext}', bytes(garbled), [0, 5], f'{ext} with 256 bytes overwritten in the middle')
        if ext in ('ogg', 'opus', 'flac'):
            # One bit flipped in the audio: only the Ogg page's or FLAC frame's checksum
            # tells; decoded as it is, the file plays with audio missing or wrong.
            for percent in (40, 70):
                flipped = bytearray(data)
                flipped[len(data) * percent // 100] ^= 0x01
                write(f'crc_{percent}_{ext}.{ext}', bytes(flipped), [5], f'{ext} with one bit flipped at {percent}%')
        if ext == 'mp3':
            # The Info frame declares the frame count: five whole frames (0.13 s) missing
            # must show, though every frame left decodes cleanly.
            starts = mp3_frame_starts(data)
            write('cut_info_mp3.mp3', data[:starts[-5]], [5], 'mp3 with an Info frame, last five frames cut')
    os.remove(source)

    with open(os.path.join(out, 'manifest.json'), 'w') as f:
        json.dump(cases, f, indent=1, sort_keys=True)

    if len(sys.argv) > 2:
        write_names(sys.argv[2], riff(fmt_chunk(), chunk(b'data', pcm16(tone(RATE // 10)))))


def write_names(folder, wav):
    """Hostile names as bytes: Linux takes any byte but '/' and NUL."""
    os.makedirs(folder, exist_ok=True)
    names = {
        b'\xc1\xbf.wav': 'render',                 # overlong UTF-8 of '\x7f'
        b'over\xe0\x80\xafslash.wav': 'render',     # overlong '/'
        b'bad\xff\xfe.wav': 'render',              # not UTF-8 at all
        b'latin1 caf\xe9.wav': 'render',
        b'caf\xc3\xa9 \xe2\x9c\x93.wav': 'render',  # valid UTF-8
        b'x' * 230 + b'.wav': 'render',             # stems within the limit, temporaries not
        b'y' * 239 + b'.wav': 'too-long',           # y....instrumental.wav: 256 bytes
        b'z' * 251 + b'.wav': 'too-long',
    }
    lines = []
    for name, expected in names.items():
        with open(os.path.join(os.fsencode(folder), name), 'wb') as f:
            f.write(wav)
        lines.append(f'{name.hex()}\t{expected}')
    fifo = b'pipe.wav'
    os.mkfifo(os.path.join(os.fsencode(folder), fifo))
    lines.append(f'{fifo.hex()}\tnot-a-file')
    with open(os.path.join(folder, 'names.tsv'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
