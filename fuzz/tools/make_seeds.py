#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets that need no emulated
armband: service replies (as the local stand-ins send them), configuration
files, links, firmware images, radio frames and hex texts.

    python3 fuzz/tools/make_seeds.py fuzz/corpus
"""
import gzip
import hashlib
import os
import struct
import sys

NS2 = "http://api.quovera.example/xsd"
SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
PARTNER_NS = "http://ws.quendra.example/MovelynService"
PARTNER_DC = "http://schemas.datacontract.org/2004/07/Thornwick.Quovera.DataTypeLibary"
KEY = "0123456789ABCDEF0123456789ABCDEF"

out_dir = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus"


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    d = os.path.join(out_dir, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- data-processing service replies ----
def el(name, text):
    return "<ns2:%s>%s</ns2:%s>" % (name, text, name)


def envelope(body, soap12=False):
    env = SOAP12 if soap12 else SOAP11
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:ns2="%s">'
            "<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>" % (env, NS2, body))


def fault(code, text, soap12=False):
    if soap12:
        return envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>%s</SOAP-ENV:Value></SOAP-ENV:Code>"
                        "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%s</SOAP-ENV:Text></SOAP-ENV:Reason>"
                        "</SOAP-ENV:Fault>" % (code, text), True)
    return envelope("<SOAP-ENV:Fault><faultcode>%s</faultcode><faultstring>%s</faultstring></SOAP-ENV:Fault>"
                    % (code, text))


def head(code=0, time=1700000100):
    return el("responseCode", str(code)) + el("responseTime", str(time))


def series(start, end, size, values, kind=1, session=0):
    s = (el("start", str(start)) + el("end", str(end)) + el("period", "60") + el("type", str(kind))
         + el("size", str(size)) + el("sessionNum", str(session)))
    for v in values:
        s += el("values", repr(float(v)))
    return el("series", s)


full = (el("requestId", "7") + el("start", "1700000000") + el("end", "1700003600") + el("sessionCount", "1")
        + el("seriesCount", "2") + el("calculations", "31"))


def http(body, status="200 OK", ctype="text/xml; charset=utf-8", extra="", chunked=False, gz=False):
    data = body.encode("utf-8")
    headers = "HTTP/1.1 %s\r\nContent-Type: %s\r\n%s" % (status, ctype, extra)
    if gz:
        data = gzip.compress(data, mtime=0)
        headers += "Content-Encoding: gzip\r\n"
    if chunked:
        parts = b""
        for i in range(0, len(data), 97):
            piece = data[i:i + 97]
            parts += b"%x\r\n" % len(piece) + piece + b"\r\n"
        data = parts + b"0\r\n\r\n"
        headers += "Transfer-Encoding: chunked\r\n"
    else:
        headers += "Content-Length: %d\r\n" % len(data)
    headers += "Connection: close\r\n\r\n"
    return headers.encode() + data


ops = {
    0: [el("PingResponse", head())],
    1: [el("DataResponse", head() + full + series(1, 2, 1, [1]) + series(3, 4, 2, [2.5, -1e300])),
        el("DataResponse", head() + full),
        el("DataResponse", head(9) + full),
        el("DataResponse", head() + full + '<ns2:series xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
           'xsi:nil="true"/>')],
    2: [el("FirmwareResponse", head() + el("requestId", "3") + el("boardSeries", "16") + el("major", "9")
           + el("minor", "3") + el("revision", "1") + el("firmwareImage", "4B52a0ff")),
        el("FirmwareResponse", head(7) + el("requestId", "3"))],
    3: [el("ClearResponse", head() + el("requestId", "4"))],
}
n = 0
for op, bodies in ops.items():
    for body in bodies:
        for variant, (kw, soap12) in enumerate([({}, False), ({}, True), ({"chunked": True}, False),
                                                ({"gz": True}, False), ({"gz": True, "chunked": True}, True)]):
            how = op | (4 if variant & 1 else 0)
            write("processing_replies", "reply-%02d" % n, bytes([how]) + http(envelope(body, soap12), **kw))
            n += 1
for op in range(4):
    write("processing_replies", "fault11-%d" % op,
          bytes([op]) + http(fault("SOAP-ENV:Server", "no"), "500 Internal Server Error"))
    write("processing_replies", "fault12-%d" % op,
          bytes([op]) + http(fault("SOAP-ENV:Receiver", "no", True), "500 Internal Server Error",
                             "application/soap+xml; charset=utf-8"))
    write("processing_replies", "status-%d" % op, bytes([op]) + b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    write("processing_replies", "continue-%d" % op,
          bytes([op | 8]) + b"HTTP/1.1 100 Continue\r\n\r\n" + http(envelope(ops[op][0])))
    # interim replies before the final one, read past
    write("processing_replies", "interim-%d" % op,
          bytes([op | 16]) + b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
          b"Link: </a.css>; rel=preload\r\nTransfer-Encoding: chunked\r\n\r\n" + http(envelope(ops[op][0]), chunked=True))
    # no status line: the document alone, and after an interim reply
    write("processing_replies", "no-status-%d" % op, bytes([op]) + envelope(ops[op][0]).encode())
    write("processing_replies", "no-status-after-interim-%d" % op,
          bytes([op]) + b"HTTP/1.1 103 Early Hints\r\n\r\n" + envelope(ops[op][0]).encode())
    # a chunked body without its last chunk, plain and gzip
    for gz in (False, True):
        cut = http(envelope(ops[op][0]), chunked=True, gz=gz)
        write("processing_replies", "no-last-chunk-%s%d" % ("gz-" if gz else "", op),
              bytes([op]) + cut[:-len(b"0\r\n\r\n")])

# ---- partner service replies, one per operation ----
def penvelope(inner):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<s:Envelope xmlns:s="%s"><s:Body>%s</s:Body></s:Envelope>'
            % (SOAP11, inner))


def b(name, text):
    return "<b:_x003C_%s_x003E_k__BackingField>%s</b:_x003C_%s_x003E_k__BackingField>" % (name, text, name)


def user(element):
    subject = (b("Height", "70") + b("Weight", "165.5") + b("DateOfBirth", "1980-05-06T12:00:00Z")
               + b("Gender", "Female") + b("Handed", "Right") + b("Smoker", "Nonsmoker"))
    bins = "".join("<c:int>%d</c:int>" % (10 + i) for i in range(24))
    display = (b("CalorieTarget", "2500") + b("StepsTarget", "10000") + b("ModerateTarget", "30")
               + b("ModerateThreshold", "3") + b("VigorousTarget", "20") + b("VigorousThreshold", "6")
               + b("DisplayTime", "Clock24Hour") + b("DisplayMode", "Vigorous")
               + "<b:_WelcomeMessage>Hello</b:_WelcomeMessage>"
               + '<b:_x003C_BinValue_x003E_k__BackingField xmlns:c="http://schemas.microsoft.com/2003/10/'
               'Serialization/Arrays">' + bins + "</b:_x003C_BinValue_x003E_k__BackingField>"
               + b("BinValuesValid", "true"))
    reminders = ("<b:Reminder><b:_Message>Move 1</b:_Message>" + b("Time", "<b:_Hour>7</b:_Hour><b:_Minute>05"
                 "</b:_Minute>") + "</b:Reminder>")
    return ('<%s xmlns:b="%s" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">' % (element, PARTNER_DC)
            + b("SecurityToken", "TOKEN-1234") + b("UserName", "member") + b("SubjectConfig", subject)
            + b("DisplayConfig", display) + b("Reminders", reminders) + "</%s>" % element)


partner = [
    ("LoginResponse", user("LoginResult")),
    ("GetUserInfoResponse", user("GetUserInfoResult")),
    ("LogResponse", ""),
    ("IsAssociatedResponse", '<IsAssociatedResult xmlns:a="%s"><a:IsAssociated>true</a:IsAssociated>'
     "</IsAssociatedResult>" % PARTNER_DC),
    ("AssociateResponse", "<AssociateResult>true</AssociateResult>"),
    ("UploadDataResponse", "<UploadDataResult>2026-01-01T00:00:00Z</UploadDataResult>"),
    ("LogoutResponse", "<LogoutResult>true</LogoutResult>"),
    ("GetServerTimeUTCResponse", "<GetServerTimeUTCResult>2026-01-01T00:00:00Z</GetServerTimeUTCResult>"),
    ("ImportUserDataResponse", "<ImportUserDataResult>true</ImportUserDataResult>"),
]
for op, (name, inner) in enumerate(partner):
    reply = penvelope('<%s xmlns="%s">%s</%s>' % (name, PARTNER_NS, inner, name))
    write("partner_replies", "op-%d" % op, bytes([op]) + reply.encode())
    write("partner_replies", "op-%d-ws" % op, bytes([next(v for v in range(256) if v % 9 == op and v & 16)]) + reply.encode())
    write("partner_replies", "fault-%d" % op, bytes([op]) + penvelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>no</faultstring></s:Fault>").encode())
write("partner_replies", "fault12", bytes([0]) + (
    '<?xml version="1.0"?><env:Envelope xmlns:env="%s"><env:Body><env:Fault><env:Code><env:Value>env:Sender'
    '</env:Value></env:Code><env:Reason><env:Text xml:lang="en">no</env:Text></env:Reason><env:Node>'
    "http://node.example/</env:Node></env:Fault></env:Body></env:Envelope>" % SOAP12).encode())

# ---- log masks (the replies above, the request forms, the broken forms) ----
for op, (name, inner) in enumerate(partner):
    write("partner_logmask", "reply-%d" % op, penvelope('<%s xmlns="%s">%s</%s>' % (name, PARTNER_NS, inner, name)))
write("partner_logmask", "login-request", penvelope(
    '<Login xmlns="%s"><a_UserName>member</a_UserName><a_Password>pw-secret</a_Password></Login>' % PARTNER_NS))
write("partner_logmask", "upload-request", penvelope(
    '<UploadData xmlns="%s"><a_SecurityToken>TOKEN-1234</a_SecurityToken><a:Minutes xmlns:a="%s">'
    "<a:int>1</a:int></a:Minutes></UploadData>" % (PARTNER_NS, PARTNER_DC)))
write("partner_logmask", "cdata", "<a_Password><![CDATA[pw-secret]]></a_Password><!-- <a_Password>x -->")
write("partner_logmask", "unterminated", '<a_Password attr="x>y">pw-secret')
# the malformed reply that found the masking fault (quoted span of a masked start tag)
write("partner_logmask", "quoted-masked-tag", '<a_Password\n"<a:a_Password>SECRET</a:a_Password>">')
write("partner_logmask", "headers", "Set-Cookie: session=abcdef123\nAuthorization: Basic dXNlcjpwdw==\n"
      "Content-Type: text/xml\nCookie: a=bcdefg\n")

# ---- the program's property list ----
write("partner_plist", "movelyn-config", '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
      "\t<key>quendra-webservice-url</key>\n\t<string>https://ws.quendra.example/MovelynService.svc</string>\n"
      "\t<key>other</key>\n\t<integer>3</integer>\n\t<key>nested</key>\n\t<dict><key>a</key><string>b</string>"
      "</dict>\n</dict>\n</plist>\n")
write("partner_plist", "empty-dict", '<?xml version="1.0"?><plist version="1.0"><dict/></plist>')

# ---- session configuration ----
write("session_config", "qvserver.conf", "; processing service\n[Server]\nURI = https://api.quovera.example/services/"
      "APIService\n\n[Network]\nSPEED = medium\nPROXYHOST = proxy.example\nPROXYPORT = 3128\n"
      "PROXYUSERNAME = user\nPROXYPASSWORD = secret\n")
write("session_config", "fast", "[Server]\nURI=http://127.0.0.1:8080/services/APIService\n[Network]\nSPEED=fast\n")
write("session_config", "cp1252", b"[Server]\r\nURI = http://h\xe9st/\r\n[Network]\xa0\r\nSPEED = slow\r\n"
      b"PROXYHOST = p\r\nPROXYPORT = 65536\r\n")
write("session_config", "bad-line", "[Server]\nURI = a = b\n[Network]\nSPEED = 3\n")

# ---- links of the program's scheme ----
for i, link in enumerate(["x-quendra-movelyn://TOKEN1234", "x-quendra-movelyn://TOKEN1234/noWrite/noClear",
                          "X-Quendra-Movelyn://12345/noClear?x=1#f", "x-quendra-movelyn://tok%2Fen/a%20b",
                          "x-quendra-movelyn:/path", "x-quendra-movelyn://[::1]:80/noWrite", "mailto:x"]):
    write("movelyn_url", "link-%d" % i, link)

# ---- firmware images: "KR", version, NUL, then records ----
def image(version, records, end=True):
    head = b"KR" + version.encode()[:13]
    head = head.ljust(16, b"\0")
    body = b""
    for r in records:
        body += bytes([len(r)]) + r
    if end:
        body += b"\0"
    return head + body


srec = image("8.01.05", [bytes(range(i, i + 20)) for i in range(0, 200, 20)] + [bytes(61)])
write("firmware_image", "srec", bytes([0]) + srec)
write("firmware_image", "srec-no-end", bytes([0]) + image("8.01.05", [bytes(10)], end=False))
write("firmware_image", "srec-too-long", bytes([0]) + image("8.01.05", [bytes(62)]))
token = image("9.03.01", [], end=False) + bytes(range(64)) * 4
write("firmware_image", "token", bytes([2]) + token)
write("firmware_image", "keyed", bytes([1]) + KEY.encode() + b"\n" + srec)
write("firmware_image", "short", bytes([0]) + b"KR1\0")

# ---- hex codec and scrambler: key line, then the text ----
write("hex_scramble", "key-hex", KEY + "\n" + "4B52a0ff00112233445566778899AABBCCDDEEFF")
write("hex_scramble", "odd", KEY + "\nABC")
write("hex_scramble", "short-key", "0123\n00FF")
write("hex_scramble", "number", KEY + "\n" + "A5" * 32)

# ---- radio frames: how byte, then the bytes from the radio ----
def radio_frame(kind, length, addr, body60):
    f = bytes([0xAB, kind, length, addr]) + body60
    return f + bytes([sum(f[1:]) & 0xFF, 0xBA])


def rx(dst, seed):
    body = struct.pack(">II", 0x0A0B0C0D, dst) + bytes((seed + i) & 0xFF for i in range(52))
    return radio_frame(4, 60, 0, body)


write("radio_receive", "cable-two", bytes([0]) + rx(14, 1) + rx(14, 2))
write("radio_receive", "radio-broadcast", bytes([1]) + rx(0xFFFFFFFF, 3))
write("radio_receive", "foreign-promiscuous", bytes([2]) + rx(99, 4) + rx(14, 5))
write("radio_receive", "ack-nack", bytes([1]) + radio_frame(5, 60, 0, bytes(60)) + radio_frame(6, 60, 0, bytes(60))
      + rx(14, 6))
write("radio_receive", "noise", bytes([8]) + b"\x55\xAB\x04" + rx(14, 7)[:40] + rx(14, 8))
