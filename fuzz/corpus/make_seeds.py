#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (the tests' own cases and the documents'
worked examples). Run from anywhere: python3 fuzz/corpus/make_seeds.py"""
import io, os, struct, zipfile

ROOT = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

# VISA reply framing: mode byte (1 END, 2 read_raw, 4 query), chunk count, chunk sizes, stream.
for name, mode, stream in [
    ("line", 0, b"1.234567E+00\n"), ("query", 4, b"RIGOL TECHNOLOGIES,DP832,DP8A1,00.01\n"),
    ("block1", 2, b"#15hello\n"), ("block9", 2, b"#9000000010abcdefghij\n"), ("block0", 2, b"#0abc\n"),
    ("short", 2, b"#3100abc"), ("end", 3, b"no line end"), ("blockend", 3, b"#14\n\n\n\n"),
    ("two", 0, b"1\n2\n3\n4\n"),
]:
    put("fuzz_visa_stream", name, bytes([mode, 2, 3, 5]) + stream)

# HiSLIP: mode byte (1 the input answers the handshake too, 2 read_raw), chunk count, stream.
def hs(t, c, p, payload=b""):
    return b"HS" + bytes([t, c]) + struct.pack(">IQ", p, len(payload)) + payload
put("fuzz_hislip", "dataend", bytes([0, 0]) + hs(7, 1, 0xFFFFFF00, b"1.0\n"))
put("fuzz_hislip", "split", bytes([2, 0]) + hs(6, 0, 0xFFFFFF00, b"#15he") + hs(7, 1, 0xFFFFFF00, b"llo\n"))
put("fuzz_hislip", "error", bytes([0, 0]) + hs(3, 1, 0, b"bad"))
put("fuzz_hislip", "fatal", bytes([1, 0]) + hs(2, 1, 0, b"refused"))
put("fuzz_hislip", "handshake", bytes([1, 1, 7]) + hs(1, 0, 0x01000007) + hs(7, 1, 0xFFFFFF00, b"ok\n"))
put("fuzz_hislip", "oldid", bytes([0, 0]) + hs(7, 1, 0x1234, b"stale\n") + hs(7, 1, 0xFFFFFF00, b"ok\n"))

# Numbers.
for i, t in enumerate(["1.5", " -2e10 ", "+.5", "inf", "1_000", "\uff10", "5.", ".", "1e", "\x1c7", "0x10",
                       "1e400", "-0.0", "  12\n", "nan"]):
    put("fuzz_number_text", "n%02d" % i, t)

# Pulse frames: CRC-16/XMODEM over address, command, length, data.
def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc
def frame(cmd, data, addr=1):
    body = bytes([addr, cmd]) + struct.pack("<H", len(data)) + data
    return b"\xAA\x55" + body + struct.pack("<H", crc16(body)) + b"\xAA\x7D"
status = frame(0x85, b"\x00\x01" + struct.pack("<II", 1000, 2000))
put("fuzz_pulse_frame", "decode_status", b"\x00" + bytes([len(status) - 1]) + status)
noisy = b"\x00\x13" + frame(0x81, b"")
put("fuzz_pulse_frame", "decode_noise", b"\x00" + bytes([len(noisy) - 1]) + noisy)
put("fuzz_pulse_frame", "flip_empty", b"\x01\x81\x00")
put("fuzz_pulse_frame", "flip_data", b"\x01\x85\x09" + b"\x00\x01\xe8\x03\x00\x00\xd0\x07\x00")
# Found by fuzz_pulse_frame: a frame whose payload holds a valid shorter frame (length 13 -> 9).
put("fuzz_pulse_frame", "found_shorter_frame", bytes.fromhex("0b 00 13 aa 01 7a 55 81 00 00 de 7a 6f aa aa 7d"))

# Version documents: the installed version, a line break, the body.
for i, doc in enumerate([
    '{"version": "1.4.0", "changelog": ["a"], "file_size": 1024, "download_url": "http://127.0.0.1/u.zip", '
    '"checksum": {"sha256": "00"}}',
    '{"version": "1.3.0"}', '{"version": 1.4}', '{"version": "V1.4"}', '{"version": "1.4.0-beta"}', "[1, 2]", "",
    "<html></html>", '{"version": "1.4.0", "has_update": false, "current_version": "9"}', '{"changelog": []}',
]):
    put("fuzz_version_document", "d%02d" % i, ("1.3.0\n" if i % 3 else "0\n") + doc)
# A whole-number version past 64 bits: offered by its digits, as Python's int reads it.
put("fuzz_version_document", "long_integer_version", '1.3.0\n{"version": 100000000000000000000}')

# Update packages: two limit bytes, the entry-count byte, then the ZIP.
def zipped(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, mode, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            else:
                info.create_system = 0
            z.writestr(info, data)
    return buf.getvalue()
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
for name, entries in [
    ("plain", [("app/updater/updater", b"#!/bin/sh\n", 0o100755, D), ("app/version.txt", b"1.4.0\n", 0o100644, S)]),
    ("hostile", [("../a", b"A", 0o100644, D), ("/abs/b", b"B", None, S), ("C:\\x\\y", b"Y", None, S),
                 ("a\\..\\..\\b", b"C", 0o100644, D)]),
    ("symlink", [("ok.txt", b"x", 0o100644, S), ("link", b"/etc/passwd", 0o120777, S)]),
    ("dirs", [("sub/", b"", 0o40755, S), ("sub/f", b"x" * 100, 0o100600, D)]),
]:
    put("fuzz_update_package", name, b"\xff\x0f\x10" + zipped(entries))

# Stored files.
put("fuzz_json_files", "preset", '{"name": "预设", "description": "", "created_at": "2026-01-01 00:00:00", '
    '"updated_at": "2026-01-01 00:00:00", "steps": [{"action_type": "延时等待", "name": "wait", "enabled": true, '
    '"config": {"delay_ms": 100}}]}')
put("fuzz_json_files", "flow", '{"steps": [{"step_id": 0, "action_type": "延时等待", "name": "a", "config": {}}]}')
put("fuzz_json_files", "coil", '{\n  "max_field_gauss": 200.0,\n  "current_per_gauss": 0.025125,\n  "model": "X",\n'
    '  "coil_resistance": 2.2\n}')
put("fuzz_json_files", "bom", b"\xef\xbb\xbf{}")
put("fuzz_json_files", "wrong", '{"steps": {}, "max_field_gauss": "x", "name": 5}')

# Instrument replies: driver byte (0 thermal, 1 current source, 2 scope, 3 block), its choices,
# then one reply a line.
for i in range(8):
    put("fuzz_instrument_replies", "thermal%d" % i, bytes([0, i]) + b"25.5\n1.25\nON\n300.0\n1\n-1.5E+01\nERR\n")
put("fuzz_instrument_replies", "source", b"\x01" + b"1.500\n2.0E+00\n3\n0.5\n")
for b in range(3):
    put("fuzz_instrument_replies", "scope_measure%d" % b, bytes([2, b, 0, 0]) + b"1.0\n2.5E-3\n9.9E37\n50\n1e3\n0.1\n2\n3\n4\n")
    put("fuzz_instrument_replies", "scope_wave%d" % b, bytes([2, b, 2, 0]) +
        b"1\n0.001\n0\n1e-6\n0\n0.5\n0\n1.0,2.0,3.0,4.0\n1,2,3,4\n")
    put("fuzz_instrument_replies", "scope_cursor%d" % b, bytes([2, b, 4]) + b"1e-3\n2e-3\n")
put("fuzz_instrument_replies", "block", b"\x03#15hello")
put("fuzz_instrument_replies", "block_short", b"\x03#3100abc")

# The magnetic-field panel's settings file.
put("fuzz_panel_settings", "coil", '{\n  "max_field_gauss": 200.0,\n  "current_per_gauss": 0.025125,\n  "model": "X",\n'
    '  "coil_resistance": 2.2\n}')
put("fuzz_panel_settings", "zero", '{"max_field_gauss": 0}')
put("fuzz_panel_settings", "text", '{"max_field_gauss": 150.5, "current_per_gauss": "x"}')
put("fuzz_panel_settings", "array", "[1]")
# Found by fuzz_json_files (an unknown kind in a flow file; now a test in tests/automation).
put("fuzz_json_files", "found_unknown_kind",
    '{"steps": [{"step_id": 0, "action_type": "延时等待y", "name": "a", "config": {}}]}')

# The full-size ASCII waveform list: two shift bytes, the head, middle and tail pieces a line each.
for i, (shift, head, middle, tail) in enumerate([
    (4096, b"#800001000 1.0,2.0", b"3.5E-01,-4,5e+2", b"6,7.25\n"), (4096 - 3, b"0.1", b"1,2,3,4,5", b"9"),
    (4096 + 7, b"1", b"2,x,3", b"4"), (0, b"", b" , ,", b""), (8191, b"#0", b"+.5,-.5,1e400", b"nan"),
]):
    put("fuzz_waveform_list", "list%d" % i, struct.pack("<H", shift) + head + b"\n" + middle + b"\n" + tail)

# Waveform CSV writer: block size, threads, channel count; per channel a byte (a multiple of 5: no record),
# then times and values, each a count and samples (an index into the target's named values, or 255 and a
# double's eight bytes); a count of 255 repeats four samples over a long run.
NAMED = {0.0: 0, 0.005: 2, -0.0125: 3, 1e-6: 4, 3.3: 6, 1e306: 8, -1.8e305: 9, 1.7976931348623157e308: 12,
         float("inf"): 15, float("-inf"): 16, float("nan"): 17}
def samples(xs):
    out = b""
    for x in xs:
        out += bytes([NAMED[x]]) if x in NAMED and not (x == 0.0 and str(x)[0] == "-") else b"\xff" + struct.pack("<d", x)
    return out
def ser(xs):
    return bytes([len(xs)]) + samples(xs)
def long_ser(length, pattern):
    return b"\xff" + struct.pack("<H", length - 1000) + samples(pattern)
def csv_seed(block, threads, channels):
    out = struct.pack("<H", block - 1) + bytes([threads - 1, len(channels) - 1])
    for ch in channels:
        out += b"\x00" if ch is None else b"\x01" + ch[0] + ch[1]
    return out
put("fuzz_waveform_csv", "example", csv_seed(1024, 1, [(ser([0.0, 0.001, 0.002]), ser([0.0125, 0.01275, 0.013])),
                                                      (ser([0.0, 0.001]), ser([-0.003125, -0.002875]))]))
put("fuzz_waveform_csv", "overflow3", csv_seed(64, 2, [(ser([0.0, 0.001, 0.002]), ser([0.005, 1e306, -0.005]))]))
put("fuzz_waveform_csv", "overflow_long", csv_seed(4096, 4, [(long_ser(8000, [1e-6, 2e-6, 3e-6, 4e-6]),
                                                             long_ser(8000, [0.005, 0.005, 0.005, 1e306]))]))
put("fuzz_waveform_csv", "time_overflow", csv_seed(100, 3, [(ser([0.001, -1e306, 0.002]), ser([0.5, 1.0, 1.5]))]))
put("fuzz_waveform_csv", "missing_and_short", csv_seed(
    200, 2, [None, (ser([0.0, 0.001, 0.002]), ser([1.0])), (ser([]), ser([3.0, 4.0, float("nan")]))]))
put("fuzz_waveform_csv", "non_finite", csv_seed(
    50, 4, [(ser([0.0, float("inf"), float("nan")]), ser([float("-inf"), 1.7976931348623157e308, 3.3])),
            (ser([1e-6]), ser([-1.8e305, 0.0, float("inf")]))]))

# Field-supply replies as read from the port.
for i, t in enumerate([b"12.345\n", b"  -1.5E+00\r\n", b"ON\n", b"1", b"0.000\n", b"1e400\n", b"\xe7\x94\xb5\n",
                       b"\xff\xfe1\n", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"", b"1e-320\n"]):
    put("fuzz_field_supply_replies", "r%02d" % i, t)
# VISA framing, mode 10 (and 11 with END): the rest becomes a block's payload.
put("fuzz_visa_stream", "wrap", bytes([10, 3, 1, 2, 200]) + b"line\nbreaks\r\ninside")
put("fuzz_visa_stream", "wrap_end", bytes([11, 0]) + b"\x89PNG\r\n\x1a\n")
# Found by fuzz_field_supply_replies (two leading U+FEFF, one of them lost; now a test in tests/common).
put("fuzz_field_supply_replies", "found_two_marks", b"\xef\xbb\xbf\xef\xbb\xbf'")

# Heads as libcurl hands them over: interim, followed redirects, a redirect without Location.
put("fuzz_http_head", "final", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\nContent-Type: application/json\r\n\r\n")
put("fuzz_http_head", "interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length : 7 \r\n\r\n")
put("fuzz_http_head", "redirects", "HTTP/1.1 302 Found\r\nLocation: /a\r\nContent-Length: 3\r\n\r\n"
    "HTTP/1.1 301 Moved\r\n\r\nTrailer: x\r\n")
put("fuzz_http_head", "stray_cr", "HTTP/1.1 0 Continue\rlength : 7 \r\n\r\n")

# Documents nested past the limit (every reader refuses them) and at it (still read).
def nested(levels, inner="0"):
    return "[" * levels + inner + "]" * levels
put("fuzz_json_files", "deep_preset", '{"name": "deep", "x": ' + nested(100000) + ', "steps": []}')
put("fuzz_json_files", "deep_129", '{"steps": [], "x": ' + nested(128) + '}')
put("fuzz_json_files", "deep_128", '{"steps": [], "x": ' + nested(127) + '}')
put("fuzz_json_files", "deep_objects", '{"a":' * 200 + '1' + '}' * 200)
put("fuzz_json_files", "bom_deep", "\ufeff" + '{"name": "deep", "x": ' + nested(200) + ', "steps": []}')
put("fuzz_panel_settings", "deep", '{"max_field_gauss": 150.0, "x": ' + nested(100000) + '}')
put("fuzz_panel_settings", "deep_129", '{"max_field_gauss": 150.0, "x": ' + nested(128) + '}')
put("fuzz_version_document", "deep_publish_date",
    '1.3.0\n{"version": "1.4.0", "publish_date": ' + nested(100000) + '}')
put("fuzz_version_document", "deep_changelog",
    '1.3.0\n{"version": "1.4.0", "changelog": ' + nested(127, '{"a": 1}') + '}')
