#!/usr/bin/env python3
"""Writes the seed inputs of the peer, version-file, game-refresh, SOAP and
match evidence fuzz targets into fuzz/corpus/<target>/. Run from anywhere;
it overwrites only the files it names. Each seed is one meaningful case,
laid out the way the target reads its input (see the comment at the top of
each target)."""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# --- peer messages -------------------------------------------------------
def header(kind, length, magic=b"ZOLK"):
    return magic + struct.pack("<hh", kind, length)


def query(kind):
    return header(1, 4) + struct.pack("<HH", kind, 0)


def register(community_id):
    return header(4, 8) + struct.pack("<Q", community_id)


def votekick(key, voter, target):
    return header(5, 24) + struct.pack("<IIQQ", key, 0, voter, target)


def text(message):
    return header(3, len(message)) + message


def framed(*requests):
    """[flags][length][bytes] for each but the fourth, which takes the rest."""
    out = b""
    for index, (flags, request) in enumerate(requests):
        out += bytes([flags])
        if index < 3:
            out += bytes([len(request)])
        out += request
    return out


HOST, LOOPBACK_ROW, PEER_ROW, OTHER_ROW = 500, 501, 502, 503
HOST_KEY, LOOPBACK_KEY = 0x11223344, 0x55667788
PEER_FLAG = 0x80  # the request comes from the third row's address

admin = {
    "ping": framed((0, query(0))),
    "poll": framed((0, query(1))),
    "register_own_address": framed((0, register(LOOPBACK_ROW))),
    "register_other_address": framed((PEER_FLAG, register(LOOPBACK_ROW))),
    "register_then_vote": framed((PEER_FLAG, register(PEER_ROW)),
                                 (0, votekick(LOOPBACK_KEY, LOOPBACK_ROW, OTHER_ROW)),
                                 (0, query(1))),
    "vote_cooldown_then_repeat": framed((0, votekick(HOST_KEY, HOST, PEER_ROW)),
                                        (2, votekick(HOST_KEY, HOST, OTHER_ROW)),
                                        (20, votekick(HOST_KEY, HOST, PEER_ROW)),
                                        (0, votekick(HOST_KEY, HOST, HOST))),
    "two_votes_kick": framed((0, votekick(HOST_KEY, HOST, PEER_ROW)),
                             (0, votekick(LOOPBACK_KEY, LOOPBACK_ROW, PEER_ROW)),
                             (0, query(1))),
    "wrong_key": framed((0, votekick(HOST_KEY, LOOPBACK_ROW, PEER_ROW))),
    "negative_length": framed((0, header(1, -1)), (0, header(4, 8) + b"\x01")),
}
for name, data in admin.items():
    write("admin_request_fuzz", name, data)

poll_reply = (header(2, 4) + struct.pack("<HHI", 1, 4, 2) +
              b"".join(struct.pack("<QB7x", 500 + i, i + 1) for i in range(4)))
link = {
    "register_key": b"\x00" + header(4, 4) + struct.pack("<I", 0x01020304),
    "register_refused": b"\x00" + text(b"Invalid id provided when registering"),
    "register_cut_key": b"\x00" + header(4, 4) + b"\x01\x02",
    "votekick_answer": b"\x01" + text(b"Votekick successful"),
    "votekick_longest_answer": b"\x01" + text(b"x" * 512),
    "poll_counts": b"\x02" + poll_reply,
    "poll_unknown_row": b"\x02" + header(2, 4) + struct.pack("<HHI", 1, 1, 1) +
                        struct.pack("<QB7x", 999, 9),
    "finder_ping_then_register": b"\x83" + bytes([8]) + header(2, 0) + bytes([12]) +
                                 header(4, 4) + struct.pack("<I", 77),
    "finder_not_the_tool": b"\x43" + b"HTTP/1.1 400 Bad Request\r\n\r\n",
}
for name, data in link.items():
    write("link_reply_fuzz", name, data)

version = {
    "plain": b"1.4.2\r\nhttps://updates.example.invalid/Morvellan-1.4.2.zip\r\n",
    "line_feed_first": b"\nhttp://x",
    "local_path": b"1.5\r\nfile:///C:/Windows/System32/calc.exe",
    "escape_sequences": b"2.0\x1b]0;owned\x07\r\nhttp://a b\x1b[31m\r\n",
}
for name, data in version.items():
    write("version_file_fuzz", name, data)


# --- game memory -----------------------------------------------------------
class Provider:
    """Builds input for libFuzzer's FuzzedDataProvider: strings are taken
    from the front, integers from the back (last byte first)."""

    def __init__(self):
        self.front = b""
        self.back = b""

    def integer(self, value, low, high):
        span = high - low
        value -= low
        taken = b""
        shift = 0
        while shift < 64 and (span >> shift) > 0:
            shift += 8
        width = shift // 8
        for i in range(width):  # most significant byte is consumed first
            taken += bytes([(value >> (8 * (width - 1 - i))) & 0xFF])
        self.back += taken

    def string(self, data):
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"

    def data(self):
        return self.front + self.back[::-1]


BLOCKS = {"local": 0, "chat": 1, "kills": 2, "server": 3, "table": 4, "endpoint": 5}
FIELDS = {"chat_total": 0, "chat_start": 1, "kill_total": 2, "max_clients": 3,
          "server_text": 4, "local_id": 5, "endpoint": 6}


def patch(p, block, offset, data, size):
    p.integer(0, 0, 3)
    p.integer(BLOCKS[block], 0, 5)
    p.integer(offset, 0, size - 1)
    p.string(data)


def field(p, name, value):
    p.integer(1, 0, 3)
    p.integer(value & 0xFFFFFFFF, 0, 0xFFFFFFFF)
    p.integer(FIELDS[name], 0, 6)


def unreadable(p, block):
    p.integer(2, 0, 3)
    p.integer(BLOCKS.get(block, 6), 0, 6)


def monitor_pass(p, title_row=0):
    p.integer(3, 0, 3)
    p.integer(title_row, -2**31, 2**31 - 1)


def seed(steps):
    p = Provider()
    for step in steps:
        step(p)
    return p.data()


TABLE = 64 * 320
game = {
    "kill_burst": seed([monitor_pass, lambda p: field(p, "kill_total", 400), monitor_pass,
                        lambda p: field(p, "kill_total", 0), monitor_pass]),
    "chat_wrap": seed([lambda p: field(p, "chat_start", -5), monitor_pass,
                       lambda p: field(p, "chat_total", 0x7FFFFFFF), monitor_pass]),
    "resize_tables": seed([lambda p: field(p, "max_clients", 4), monitor_pass,
                           lambda p: field(p, "max_clients", 64), monitor_pass,
                           lambda p: field(p, "server_text", 0),
                           lambda p: field(p, "max_clients", 65), monitor_pass]),
    "unreadable_after_resize": seed([lambda p: field(p, "max_clients", 30),
                                     lambda p: unreadable(p, "table"), monitor_pass,
                                     lambda p: unreadable(p, None), monitor_pass]),
    "host_changes": seed([monitor_pass, lambda p: field(p, "endpoint", 3 | (3 << 8)),
                          lambda p: field(p, "local_id", 3), monitor_pass,
                          lambda p: field(p, "endpoint", 69), monitor_pass]),
    "markup_names": seed([lambda p: patch(p, "table", 0, b"<script>^1&lt;" + b">" * 300, TABLE),
                          lambda p: patch(p, "chat", 160 * 3, b"<" * 160, 1320),
                          lambda p: field(p, "chat_total", 4),
                          lambda p: field(p, "kill_total", 7), monitor_pass]),
}
for name, data in game.items():
    write("game_refresh_fuzz", name, data)


# --- the community server's SOAP requests --------------------------------
# First byte: the SOAPAction (0 none, 1 empty, 2 AddInfraction, 3
# GetBanList, 4 a foreign one); then the body.
def soap(inner, envelope_ns=b""):
    return (b'<?xml version="1.0" encoding="utf-8" ?>\n<soap:Envelope '
            b'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            b'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            b'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"' + envelope_ns + b'>\n'
            b'    <soap:Body>\n' + inner + b'\n    </soap:Body>\n</soap:Envelope>\n')


def ban_list(ids):
    return soap(b'<GetBanList xmlns="ostrafell"><CommunityIds>'
                + b"".join(b"<string>" + i + b"</string>" for i in ids)
                + b"</CommunityIds></GetBanList>")


requests = {
    "add_infraction": b"\x02" + soap(
        b"<AddInfraction><ReporterCommunityId>76561198000000001</ReporterCommunityId>"
        b"<ReportedCommunityId>76561198000000002</ReportedCommunityId></AddInfraction>",
        b' xmlns="ostrafell"'),
    "add_prefixed": b"\x00" + soap(
        b'<t:AddInfraction xmlns:t="ostrafell"><t:ReporterCommunityId>1</t:ReporterCommunityId>'
        b"<t:ReportedCommunityId>9223372036854775807</t:ReportedCommunityId></t:AddInfraction>"),
    "ban_list": b"\x03" + ban_list([b"76561198000000003", b"1", b"x", b"0",
                                    b"9223372036854775808"]),
    "ban_list_full": b"\x01" + ban_list([b"%d" % i for i in range(1, 101)]),
    "wrong_action": b"\x04" + ban_list([b"5"]),
    "deep": b"\x00" + soap(b"<GetBanList xmlns='ostrafell'>" + b"<a x='/>'>" * 40
                           + b"</a>" * 40 + b"</GetBanList>"),
    "comments_cdata": b"\x00" + soap(b"<!-- <a><b> --><GetBanList xmlns='ostrafell'>"
                                     b"<CommunityIds><string><![CDATA[7]]></string>"
                                     b"</CommunityIds></GetBanList>"),
}
for name, data in requests.items():
    write("soap_request_fuzz", name, data)


# --- match evidence bodies ---------------------------------------------------
evidence = {
    "tool": b'{"reporter":76561198000000001,"reported":76561198000000002,'
            b'"reporterName":"Me","reportedName":"Ch\\"eater","players":['
            b'{"name":"Me","id":76561198000000001},{"name":"Caf\xc3\xa9","id":7}],'
            b'"chat":["Me: gg","a\\u001b[2J"],"kills":["Ch<eater killed Me"],"at":1700000000123}',
    "sparse": b'{"reported":9223372036854775807,"reporter":1,"players":[{"id":5}],'
              b'"extra":{"x":[1,2]},"at":-1}',
    "hostile": b'{"reporter":0,"reported":1.5,"players":[[[[]]]],'
               b'"chat":["\\ud800"],"reportedName":"\xc0\xaf"}',
    "strings_with_brackets": b'{"reporter":2,"reported":3,"chat":["[[[[{{{{\\"]]]"],'
                             b'"kills":["}}}}"]}',
}
for name, data in evidence.items():
    write("evidence_json_fuzz", name, data)
