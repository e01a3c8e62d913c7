#!/usr/bin/env python3
"""Regenerates the golden tables of the common/ tests with Python 3's own text rules.

Run from anywhere: python3 make_golden.py  (writes next to this script; deterministic).
"""
import csv
import io
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261221)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def values():
    out = []
    # random bit patterns (finite only; nan/inf are hand cases in the tests)
    while len(out) < 600:
        x = from_bits(rng.getrandbits(64))
        if math.isfinite(x):
            out.append(x)
    # integers, small and near 2**53 / 2**63
    out += [float(i) for i in range(-20, 21)]
    out += [float(rng.randrange(-10**6, 10**6)) for _ in range(150)]
    out += [float(2**k + d) for k in (52, 53, 54, 63, 64) for d in (-2, -1, 0, 1, 2)]
    out += [float(rng.randrange(10**15, 10**17)) for _ in range(60)]
    # powers of ten and their neighbours
    for e in list(range(-30, 31)) + [-300, -307, -308, -320, -323, 100, 200, 300, 308]:
        p = float("1e%d" % e)
        out += [p, -p, math.nextafter(p, 0), math.nextafter(p, math.inf)]
    # near the repr switch points 1e-4 and 1e16
    for edge in (1e-4, 1e16):
        x = edge
        for _ in range(12):
            x = math.nextafter(x, 0)
        for _ in range(25):
            out.append(x)
            x = math.nextafter(x, math.inf)
        out += [rng.uniform(edge * 0.5, edge * 2) for _ in range(80)]
    # rounding ties and classic surprises
    out += [0.5, 1.5, 2.5, 3.5, -0.5, -2.5, 0.125, 0.375, -0.125, 2.675, 1.005, 0.045, 1.45, 0.1 + 0.2,
            150.0, 250.0, 1250.0, 1350.0, -150.0, 149.99999999999997, 250.00000000000003, 5e-324, 1e-323,
            2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 0.0, -0.0,
            123456789.125, 0.1, 0.7, 9.995, 99.5, 999999.5, 4.35, 1e15 + 0.5, 2**52 + 0.5]
    out += [rng.randrange(-10**6, 10**6) / 8.0 for _ in range(100)]
    out += [rng.uniform(-1000, 1000) for _ in range(200)]
    out += [rng.uniform(-1, 1) * 10 ** rng.randrange(-12, 12) for _ in range(200)]
    return out


FIXED = (0, 1, 2, 3, 6)
GENERAL = (1, 3, 6, 10, 17)
ROUND = (0, 1, 2, 3, 5, -1, -2, -5)


def round_text(x, n):
    try:
        return repr(round(x, n))
    except OverflowError:
        return "overflow"


def write_numbers():
    rows = []
    for x in values():
        # fixed columns only where they stay short; huge values get a few hand cases instead
        fixed = ["{:.{}f}".format(x, n) if abs(x) < 1e22 else "-" for n in FIXED]
        general = ["{:.{}g}".format(x, n) for n in GENERAL]
        rnd = [round_text(x, n) for n in ROUND]
        rows.append("\t".join(["%016x" % bits(x), repr(x)] + fixed + general + rnd))
    header = "# bits repr " + " ".join("f%d" % n for n in FIXED) + " " + \
        " ".join("g%d" % n for n in GENERAL) + " " + " ".join("r%d" % n for n in ROUND)
    with open(os.path.join(HERE, "numbers.tsv"), "w", encoding="ascii", newline="\n") as f:
        f.write(header + "\n")
        for r in rows:
            f.write(r + "\n")


def python_float(text):
    try:
        return "%016x" % bits(float(text)) if not math.isnan(float(text)) else "nan"
    except ValueError:
        return None


def python_int(text):
    try:
        v = int(text)
    except ValueError:
        return None
    return str(v) if -2**63 <= v < 2**63 else "overflow"


def write_parse():
    texts = [
        "", " ", "1", "+1.5", "-.5", "5.", ".", "-", "+", "e5", "1e", "1e+", "1e-", "1E5", "1e-5",
        " 1.5 ", "\t\n\r\x0b\x0c1e3\u3000", "\u2003-2.5\u00a0", "\x1c7\x1f", "\u200b1", "\ufeff1",
        "1_000.5", "1__0", "_1", "1_", "1._5", "1_.5", "1e1_0", "1e_1", "0_0.0_0",
        "inf", "-Infinity", "nAn", "+nan", "-nan", "infinit", "infinityy", "in f", "INF", "+inF",
        "1.5x", "0x10", "1,5", "1 5", "--1", "+-1", "1e400", "-1e400", "1e-400", "-1e-400",
        "4.9e-324", "2.4703282292062328e-324", "2.4703282292062327e-324", "1.7976931348623158e308",
        "1.7976931348623159e308", "1e99999999999999999999", "1e-99999999999999999999",
        "0e99999999999999999999", "0." + "0" * 400 + "1e400", "1" * 400, "1" * 400 + "e-400",
        "0.1000000000000000055511151231257827021181583404541015625",
        "\u0661\u0662\u0663", "\uff11\uff12.\uff15", "\U0001d7cf\U0001d7ce", "\u00b2", "\u2167", "1\x00", "١e٢",
    ]
    rng2 = random.Random(7)
    for x in values()[::6]:
        texts += [repr(x), "{:.17g}".format(x), "{:.25e}".format(x), "{:.12e}".format(x)]
        if abs(x) < 1e6:
            texts.append("{:.30f}".format(x))
        texts.append(" %s\t" % rng2.choice(["+", "-", ""]) + repr(abs(x)))
    floats = [[t, python_float(t)] for t in texts]

    int_texts = ["", " ", "0", "-0", "+7", " 42 ", "007", "1_000", "1__0", "_1", "1_", "--5", "+-5", "5 5",
                 "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                 "99999999999999999999999", "1.0", "1e3", "0x1f", "0b1", "\u0661\u0662", "\u3000 5\u3000",
                 "\uff19\uff19", "\x1c5", "5\x1f", "\x855", "\u00b2", "12a", "+", "-", "\u2003-12\u2003", "00000000000000000000000000001"]
    ints = [[t, python_int(t)] for t in int_texts]
    with open(os.path.join(HERE, "parse.json"), "w", encoding="utf-8") as f:
        f.write('{"float": [\n' + ",\n".join(json.dumps(e, ensure_ascii=False) for e in floats) + "\n],\n")
        f.write('"int": [\n' + ",\n".join(json.dumps(e, ensure_ascii=False) for e in ints) + "\n]}\n")


def write_whitespace():
    spaces = [c for c in range(0x110000) if chr(c).isspace()]
    with open(os.path.join(HERE, "whitespace.txt"), "w", encoding="ascii") as f:
        f.write(" ".join("%04x" % c for c in spaces) + "\n")


def write_json_golden():
    doc = {
        "name": "扫描结果 スキャン 스캔",
        "emoji": "🔌⚡",
        "escapes": "quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f",
        "controls": "\x00\x01\x1f\x7f\u2028\u2029",
        "floats": [1.0, 0.1, 1e-05, 0.0001, -0.0, 0.1 + 0.2, 1e15, 1e16, 123456789012345.6, 1.5e300,
                   5e-324, 1.7976931348623157e308, 100000.0, 2.5e-07, 1234567890123456.8,
                   # nlohmann's own printer gives longer digits for these two
                   2.139001514506733e+16, 4.045742476473457e-243],
        "ints": [0, -1, 42, 2**53 + 1, -2**63, 2**64 - 1],
        "flags": {"on": True, "off": False, "none": None},
        "empty_object": {},
        "empty_array": [],
        "nested": [{"a": [[], [{}], [1, [2, [3]]]]}, "末尾"],
        "键": {"z": 1, "a": 2, "m": 3},
    }
    with open(os.path.join(HERE, "document.json"), "w", encoding="utf-8", newline="") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)


def write_csv_golden():
    rows = [
        ["time", "value", "unit", "device"],
        ["2026-12-21 13:00:00", "1.5", "V", "PSU 1"],
        ["comma,inside", "quote\"inside", "cr\rinside", "lf\ninside"],
        ["crlf\r\n", "\"\"", " spaced ", "tab\there"],
        ["电压", "電流 ℃", "", "end"],
        [],
        [""],
        ["", ""],
        ["single"],
        ["'apostrophe'", ";semicolon", "#hash", "=1+1"],
    ]
    with open(os.path.join(HERE, "rows.json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
    with open(os.path.join(HERE, "table.csv"), "w", encoding="utf-8-sig", newline="") as f:
        csv.writer(f).writerows(rows)


def write_preset_golden():
    # A preset and a flow file exactly as the store writes them (json.dump, indent 2, UTF-8 kept).
    preset = {
        "name": "温度扫描 测试",
        "description": "先升温，再测量\n第二行",
        "created_at": "2026-12-20 09:15:00",
        "updated_at": "2026-12-21 18:30:05",
        "steps": [
            {"action_type": "设置电源", "config": {"device": "TCPIP::127.0.0.1::hislip0::INSTR", "channel": 1,
                                              "voltage": 5.0, "current": 1e-06}},
            {"action_type": "设置磁场", "config": {"field_gauss": 0.0, "voltage": 5.0, "auto_output_on": True}},
            {"action_type": "开启磁场", "config": {}},
        ],
    }
    empty = {"name": "空预设", "description": "", "created_at": "2026-12-21 08:00:00",
             "updated_at": "2026-12-21 08:00:00", "steps": []}
    flow = {"steps": [
        {"step_id": 4, "action_type": "延时等待", "name": "等一下", "config": {"delay_seconds": 1.5},
         "enabled": True, "skip_on_error": False},
        {"step_id": 9, "action_type": "执行测量", "name": "执行测量",
         "config": {"device": "", "measure_function": "DC_VOLTAGE", "nplc": 1.0, "measure_count": 3,
                    "interval_ms": 100},
         "enabled": False, "skip_on_error": True},
    ]}
    for name, doc in (("preset.json", preset), ("preset_empty.json", empty), ("flow.json", flow)):
        with open(os.path.join(HERE, name), "w", encoding="utf-8", newline="") as f:
            json.dump(doc, f, ensure_ascii=False, indent=2)
    # Preset file names: every code point that is not alphanumeric (Python's isalnum) nor "-"/"_"
    # becomes "_".
    names = [" ", ".", "/", "\\", ":", "\uff08", "\U0001f600", "\u216b", "\u2460", "\u00bd", "\uff11\uff12",
             "e\u0301", "\u00e9", "", "a b.c", "温度-扫描_1", "...", "\u3000", "\u00b2", "\u0661", "x\ty"]
    rows = [[n, "".join(c if c.isalnum() or c in "-_" else "_" for c in n)] for n in names]
    with open(os.path.join(HERE, "safe_names.json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)


EXPONENT = (0, 1, 3, 6, 9, 17)


def write_exponent():
    # "{:.Ne}" of the number table's values plus the edges of the exponent's width
    xs = values() + [1e-6, -0.25, 1e100, -1e-100, 9.9999999995e-5, 9.5, -9.5, 5e-324, 1e308, -0.0, 0.0]
    with open(os.path.join(HERE, "exponent.tsv"), "w", encoding="ascii", newline="\n") as f:
        f.write("# bits " + " ".join("e%d" % n for n in EXPONENT) + "\n")
        for x in xs:
            f.write("%016x\t%s\n" % (bits(x), "\t".join("{:.{}e}".format(x, n) for n in EXPONENT)))


def write_ascii_json_golden():
    # The magnetic-field panel's settings file: json.dump(indent=2) with its default ensure_ascii.
    doc = {"max_field_gauss": 200.0, "current_per_gauss": 0.025125, "model": "SCPI电源 \U0001f9f2 \x7f\u00e9\"\\"}
    with open(os.path.join(HERE, "panel_config_ascii.json"), "w", encoding="ascii", newline="") as f:
        json.dump(doc, f, indent=2)


def main():
    write_numbers()
    write_parse()
    write_whitespace()
    write_json_golden()
    write_csv_golden()
    write_preset_golden()
    write_exponent()
    write_ascii_json_golden()


if __name__ == "__main__":
    sys.exit(main())
